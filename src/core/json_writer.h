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

// {"message":<text>}: the status body of both HTTP services.
std::string JsonStatus(std::string_view message);

}  // namespace varnak
