#!/usr/bin/env python3
"""The soak's own arithmetic: the schedule a seed gives, the chain walk its
balance check compares /amount with, and the matching of pool drop lines that
decides whether an accepted transaction was lost."""
import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak  # noqa: E402


class ScheduleTest(unittest.TestCase):
    def test_a_seed_gives_one_schedule_and_another_seed_another(self):
        a = soak.make_schedule(41, 5, 5)
        self.assertEqual(a, soak.make_schedule(41, 5, 5))
        self.assertEqual(soak.schedule_digest(a), soak.schedule_digest(soak.make_schedule(41, 5, 5)))
        self.assertNotEqual(soak.schedule_digest(a), soak.schedule_digest(soak.make_schedule(42, 5, 5)))

    def test_every_event_lies_inside_the_run_and_disruptions_do_not_overlap(self):
        for seed, minutes, n in [(1, 5, 5), (2, 2, 3), (3, 60, 5), (4, 5, 2)]:
            s = soak.make_schedule(seed, minutes, n)
            with self.subTest(seed=seed, minutes=minutes, n=n):
                for stream in ("ops", "mining", "hostile"):
                    times = [e["t"] for e in s[stream]]
                    self.assertEqual(times, sorted(times))
                    self.assertTrue(all(0 <= t < s["length_s"] for t in times))
                self.assertTrue(all(0 <= e["node"] < n for e in s["ops"] + s["mining"] + s["hostile"]))
                end = 0.0
                for ev in s["disruptions"]:
                    self.assertGreaterEqual(ev["t"], end)
                    if ev["kind"] == "split":
                        members = sorted(i for g in ev["groups"] for i in g)
                        self.assertEqual(members, list(range(n)))
                        self.assertTrue(all(ev["groups"]))
                        end = ev["t"] + ev["hold_s"]
                    else:
                        end = ev["t"] + ev.get("hold_s", ev.get("down_s", 0))
                    self.assertLess(end, s["length_s"])
                for w in s["impairments"]:
                    self.assertLess(w["t"], w["until"])

    def test_a_five_minute_run_holds_every_kind_of_disruption_and_one_lag(self):
        for seed in range(1, 41):
            kinds = [ev["kind"] if ev["kind"] != "split" else f"split{len(ev['groups'])}"
                     for ev in soak.make_schedule(seed, 5, 5)["disruptions"]]
            with self.subTest(seed=seed):
                self.assertTrue({"lag", "kill", "term", "split2", "split3"} <= set(kinds), kinds)
                self.assertEqual(kinds.count("lag"), 1)
        long_run = [ev["kind"] for ev in soak.make_schedule(1, 60, 5)["disruptions"]]
        self.assertEqual(long_run.count("lag"), 1)
        self.assertGreater(long_run.count("split"), 10)

    def test_cells_are_resolution_nine_cells(self):
        for c in soak.make_schedule(9, 5, 5)["cells"]:
            h = int(c, 16)
            self.assertEqual(len(c), 15)
            self.assertEqual((h >> 59) & 0xF, 1)  # a cell
            self.assertEqual((h >> 52) & 0xF, 9)
            digits = [(h >> (45 - 3 * k)) & 7 for k in range(1, 16)]
            self.assertTrue(all(d <= 6 for d in digits[:9]), c)
            self.assertEqual(digits[9:], [7] * 6, c)


class ChainWalkTest(unittest.TestCase):
    def test_balances_follow_the_rules_of_amounts(self):
        A, B, C = "1A", "1B", "1C"
        tx = lambda s, r, v, f=0: {"sender_blockchain_address": s, "recipient_blockchain_address": r,
                                   "value": v, "fee": f}
        blocks = [
            {"transactions": None},  # genesis
            {"transactions": [tx("THE BLOCKCHAIN", A, 3500)]},
            {"transactions": [tx("THE BLOCKCHAIN", B, 3510), tx(A, C, 1000, 10), tx(A, A, 200, 5),
                              tx("GAME ORACLE", C, 7), tx(C, soak.BURN_ADDRESS, 100)]},
        ]
        bal = soak.walk_balances(blocks)
        self.assertEqual(bal[A], 3500 - 1010 - 5)  # a payment to oneself costs its fee
        self.assertEqual(bal[B], 3510)
        self.assertEqual(bal[C], 1000 + 7 - 100)
        self.assertEqual(bal[soak.BURN_ADDRESS], 100)
        self.assertNotIn("GAME ORACLE", {k for k, v in bal.items() if v})  # the oracle pays from the game pool

    def test_amount_texts(self):
        for units, text in [(1, "0.00000001"), (150_000_000, "1.5"), (100_000_000, "1"), (25_000_000, "0.25")]:
            self.assertEqual(soak.varnak_text(units), text)
            self.assertEqual(soak.units_of(text), units)


class DropLineTest(unittest.TestCase):
    sender, recipient = "1Sender", "1Recipient"

    def accepted(self, **kw):
        tx = {"kind": "payment", "hash": "ab" * 32, "sender": self.sender, "recipient": self.recipient,
              "units": 123_456_789, "cell": None, "item": None}
        tx.update(kw)
        return tx

    def test_lines_name_only_what_they_dropped(self):
        marks = soak.drop_marks([
            f"Havuzdan elendi (yetersiz bakiye): {self.sender} -> {self.recipient} (1.23456789 VARNAK)",
            "Havuzdan elendi (hücre sahiplenilmiş): 8928308280fffff",
            "Havuzdan elendi (devir geçersiz): 8928308280bffff",
            "Havuzdan elendi (eşya devri geçersiz): " + "cd" * 32,
            "Havuzdan elendi (oyun bütçesi aşımı): 0.5 VARNAK",
            "Havuzdan elendi (Islem zaten islendi (replay reddedildi)): " + "ef" * 32,
        ])
        cases = [
            (self.accepted(), True),
            (self.accepted(units=123_456_788), False),  # another payment of the same two wallets
            (self.accepted(recipient="1Other"), False),
            (self.accepted(kind="claim", cell="8928308280fffff", units=100_000_000), True),
            (self.accepted(kind="transfer-land", cell="8928308280bffff", units=0), True),
            (self.accepted(kind="claim", cell="8928308280affff", units=100_000_000), False),
            (self.accepted(kind="transfer-item", item="cd" * 32, units=0), True),
            (self.accepted(kind="transfer-item", item="dd" * 32, units=0), False),
            (self.accepted(kind="play-reward", sender="GAME ORACLE", units=50_000_000), True),
            (self.accepted(kind="play-reward", sender="GAME ORACLE", units=50_000_001), False),
            (self.accepted(kind="mint", hash="ef" * 32, units=25_000_000), True),
        ]
        for tx, explained in cases:
            with self.subTest(tx=tx):
                self.assertEqual(soak.drop_explains(tx, marks), explained)

    def test_a_log_without_drop_lines_explains_nothing(self):
        marks = soak.drop_marks(["Zincir değiştirildi (12 blok)", "action=mining, status=success"])
        self.assertEqual(marks, set())
        self.assertFalse(soak.drop_explains(self.accepted(), marks))


class MnemonicTest(unittest.TestCase):
    def test_the_soak_mnemonic_carries_its_checksum(self):
        import random
        with open(os.path.join(soak.ROOT, "src", "wallet", "english.txt")) as f:
            words = f.read().split()
        for seed in range(5):
            m = soak.bip39_mnemonic(random.Random(seed)).split()
            self.assertEqual(len(m), 12)
            bits = 0
            for w in m:
                bits = bits << 11 | words.index(w)
            entropy = (bits >> 4).to_bytes(16, "big")
            self.assertEqual(bits & 0xF, hashlib.sha256(entropy).digest()[0] >> 4)


if __name__ == "__main__":
    unittest.main()
