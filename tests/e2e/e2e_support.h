// GoogleTest helpers shared by the end-to-end tests: starting nodes with the
// built executable, signed transaction bodies from a node's own wallet, and
// reading JSON answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json_reader.h"
#include "crypto/keys.h"
#include "e2e/node_process.h"
#include "ledger/transaction.h"
#include "wallet/hd_wallet.h"
#include "wallet/wallet.h"

namespace varnak::e2e {

inline NodeOptions Options(std::vector<std::string> extraArgs = {},
                           std::vector<std::pair<std::string, std::string>> env = {}) {
  NodeOptions o;
  o.binary = VARNAK_BINARY;
  o.extraArgs = std::move(extraArgs);
  o.env = std::move(env);
  return o;
}

// Starts a node; on failure records it (with the node's log or the network
// namespace message) and returns null, so callers ASSERT_TRUE the result.
inline std::unique_ptr<NodeProcess> StartNode(const NodeOptions& options) {
  std::unique_ptr<NodeProcess> node;
  Status st = NodeProcess::Start(options, &node);
  if (!st.ok()) ADD_FAILURE() << st.message();
  return node;
}

// A sanitizer's report in a node's log (a race or a memory error in a node of
// a sanitized build) fails the test that started the node, even when every
// answer the test checked was right.
inline const bool kNodeSanitizerReportsFailTheTest = [] {
  sanitizerReportHandler = [](const std::string& node, const std::string& report) {
    ADD_FAILURE() << node << " wrote a sanitizer's report:\n" << report;
  };
  return true;
}();

// Every test fixture that starts nodes derives from this: outside the private
// network namespace the test fails at once with the reason, before any node
// could start.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Status st = RequireNetns();
    ASSERT_TRUE(st.ok()) << st.message();
  }
};

// A parsed JSON answer body; fails the test when it is not JSON.
inline JsonValue ParseBody(std::string_view body) {
  JsonValue v;
  Status st = ParseJson(body, &v);
  EXPECT_TRUE(st.ok()) << st.message() << " in: " << body;
  return v;
}

// The transactions of a GET /transactions answer, read as the node reads
// transactions.
inline std::vector<Transaction> PoolTransactions(std::string_view body) {
  std::vector<Transaction> txs;
  JsonCursor c(body);
  Status st = c.ReadObject([&](std::string_view key) {
    if (key != "transactions") return c.Skip();
    bool empty = false;  // an empty pool is written as null
    if (Status n = c.ReadNullIf(&empty); !n.ok() || empty) return n;
    return c.ReadArray([&] {
      txs.emplace_back();
      return txs.back().ReadJSON(c);
    });
  });
  EXPECT_TRUE(st.ok()) << st.message() << ": " << body;
  return txs;
}

inline std::vector<std::string> MemberKeys(const JsonValue& v) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.members) keys.push_back(k);
  return keys;
}

inline int64_t IntMember(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.Find(key);
  EXPECT_TRUE(m != nullptr && m->type == JsonValue::Type::kInt) << "no integer " << key;
  return m != nullptr ? m->integer : 0;
}

inline std::string StringMember(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.Find(key);
  EXPECT_TRUE(m != nullptr && m->type == JsonValue::Type::kString) << "no string " << key;
  return m != nullptr ? m->text : std::string();
}

inline bool BoolMember(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.Find(key);
  EXPECT_TRUE(m != nullptr && m->type == JsonValue::Type::kBool) << "no boolean " << key;
  return m != nullptr && m->boolean;
}

// The parsed body of GET /block/latest.
struct Tip {
  int64_t height = -1;
  std::string hash;
  bool operator==(const Tip&) const = default;
};

inline Tip LatestBlock(const NodeProcess& node) {
  HttpClientResponse r = node.Get("/block/latest");
  EXPECT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.code, 200);
  Tip t;
  if (!r.ok() || r.code != 200) return t;
  JsonValue v = ParseBody(r.body);
  t.height = IntMember(v, "height");
  t.hash = StringMember(v, "hash");
  return t;
}

inline int64_t BalanceUnits(const NodeProcess& node, const std::string& address) {
  HttpClientResponse r = node.Get("/amount?blockchain_address=" + address);
  EXPECT_TRUE(r.ok() && r.code == 200) << r.status.message() << " " << r.code;
  return IntMember(ParseBody(r.body), "amount_units");
}

// Mines one block through the node API and expects {"message":"success"}.
inline void MineOne(const NodeProcess& node, const HttpHeaders& headers = {}) {
  HttpClientResponse r = node.Request("POST", "/mine", {}, headers);
  ASSERT_TRUE(r.ok()) << r.status.message();
  ASSERT_EQ(r.code, 200);
  ASSERT_EQ(r.body, R"({"message":"success"})");
}

// Polls until pred holds or the limit passes; the last result.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// Waits until the node has finished the conflict-resolution pass it runs at
// start-up, so that later changes are not mistaken for that pass's work.
inline bool FirstResolutionDone(const NodeProcess& node) {
  return node.WaitForLogPrefix({"Resolve conflicts: zincir korundu", "Zincir değiştirildi"}, std::chrono::seconds(20));
}

// The same, and then the start-up pass has ended: an adoption's line comes
// from inside the pass, which may go on to adopt another peer's chain (a
// block mined meanwhile would then be stale). A "/consensus" request shares
// the pass still in flight, or runs one more, and answers when it has ended.
// For tests that mine next and do not count the peers' requests.
inline bool StartUpResolutionEnded(const NodeProcess& node) {
  if (!FirstResolutionDone(node)) return false;
  const HttpClientResponse r = node.Put("/consensus", "");
  return r.ok() && r.code == 200;
}

// A transaction signed by the wallet, as the node API's request record.
inline TransactionRequest SignedRequest(const HDWallet& from, const std::string& recipient, int64_t value,
                                        int64_t fee = 0, std::string type = {}, std::string payload = {}) {
  wallet::UnsignedTransaction tx = wallet::NewTypedTransaction(from.PrivateKey(), from.PublicKey(), from.BlockchainAddress(),
                                                       recipient, value, fee, std::move(type), std::move(payload));
  std::optional<Signature> sig = tx.GenerateSignature();
  EXPECT_TRUE(sig.has_value());
  return tx.SignedRequest(sig.value_or(Signature{}));
}

// The hash text the ledger gives the transaction of this request.
inline std::string RequestHash(const TransactionRequest& r) { return r.Record()->HashStr(); }

inline std::string NewAddress() { return NewWallet().BlockchainAddress(); }

inline void ExpectCorsHeaders(const HttpClientResponse& r) {
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"), "*");
}

}  // namespace varnak::e2e
