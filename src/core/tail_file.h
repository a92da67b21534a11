// A file that grows at its end, such as a JSON document whose last bytes close
// a list: an append replaces the file's closing bytes by the new content
// followed by new closing bytes, so the file stays a complete document after
// every append, and the cost of an append does not depend on the file's size.
//
// An append in flight is first recorded in a small journal beside the file
// (the offset it writes at, the closing bytes it overwrites, and the length
// and checksum of what it writes), synced before the file is touched. After a
// crash, RecoverFileTail either finds the append complete or puts the old
// closing bytes back, so the file is the one before the append or the one
// after it, never a torn mix. A torn journal means the file was not touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"

namespace varnak {

// Replaces the bytes of `path` from `offset` to its end, which must be
// exactly oldTail, by newTail, and syncs the file. The journal at
// `journalPath` records the replacement first (RecordFileTail); it is created
// (and its directory synced) on first use, and emptied once the file is synced.
Status ReplaceFileTail(const std::string& path, const std::string& journalPath, uint64_t offset,
                       std::string_view oldTail, std::string_view newTail);

// The first step of ReplaceFileTail, the point a crash can stop after: the
// replacement about to happen is recorded in the journal and synced, and the
// file is not touched.
Status RecordFileTail(const std::string& path, const std::string& journalPath, uint64_t offset,
                      std::string_view oldTail, std::string_view newTail);

// Start-up: undoes a replacement that a crash cut short, using the journal.
// *undone says whether the file was cut back. A missing, empty, torn or stale
// journal (one written for a file since replaced whole) changes nothing.
Status RecoverFileTail(const std::string& path, const std::string& journalPath, bool* undone);

// Empties the journal (synced), for a file about to be replaced whole: from
// then on no recovery applies to it. A missing journal is fine.
Status DiscardTailJournal(const std::string& journalPath);

}  // namespace varnak
