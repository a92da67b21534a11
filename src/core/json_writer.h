// The one canonical JSON writer of the system. Every record, answer and file is
// written through it, because block and transaction hashes, proofs of work and
// signatures are taken over these exact bytes:
//  - no white space; keys in the order the caller writes them;
//  - integers in plain decimal;
//  - strings escaped byte by byte: \" \\ \b \f \n \r \t, other bytes below 0x20
//    as \u00xx (lower-case hex), < > & as \u003c \u003e \u0026, U+2028 and
//    U+2029 as \u2028 \u2029, each byte that is not part of valid UTF-8 as
//    \ufffd; everything else (solidus and DEL included) unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnak {

// Appends the quoted, escaped form of s to out.
void AppendJsonString(std::string& out, std::string_view s);
// True when AppendJsonString copies s as it stands between its quotes.
bool IsPlainJsonText(std::string_view s);

// Builds one JSON text. Commas are placed automatically; the caller writes keys
// and values in the order the form declares.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Inserts an already canonical JSON value (for example a cached block text).
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // Bytes written so far.
  size_t Size() const { return out_.size(); }
  void Reserve(size_t n) { out_.reserve(n); }
  size_t Capacity() const { return out_.capacity(); }
  void Swap(JsonWriter& other) noexcept {
    out_.swap(other.out_);
    first_.swap(other.first_);
    std::swap(after_key_, other.after_key_);
  }
  // Starts a new text, keeping the memory already taken.
  void Clear() {
    out_.clear();
    first_.clear();
    after_key_ = false;
  }

 private:
  void BeforeValue();
  std::string out_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// A writer the calling thread keeps for texts that are hashed or copied and
// then dropped (a block's or a transaction's): a fresh writer grows its text
// several times for every record, this one reuses its memory from one use to
// the next and gives it back after a text above kKeepBytes. A use inside
// another use on the same thread gets a writer of its own, so nesting is safe.
class ScratchJsonWriter {
 public:
  ScratchJsonWriter();
  ~ScratchJsonWriter();
  ScratchJsonWriter(const ScratchJsonWriter&) = delete;
  ScratchJsonWriter& operator=(const ScratchJsonWriter&) = delete;
  JsonWriter& operator*() { return *w_; }
  JsonWriter* operator->() { return w_; }

  static constexpr size_t kKeepBytes = 1u << 20;

 private:
  JsonWriter* w_;
  bool own_;  // this use holds the thread's writer
};

// {"message":<text>}: the status body of both HTTP services.
std::string JsonStatus(std::string_view message);

}  // namespace varnak
