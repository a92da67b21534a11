/*
 * Writes JSON text piece by piece into one string, escaping strings and placing commas. Values and
 * keys pass through BeforeValue, which decides on the comma from a stack with one entry per open
 * container. ScratchJsonWriter lends out a per-thread writer so that its memory is reused between
 * texts.
 */
#include "core/json_writer.h"

#include <charconv>

namespace varnak {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there
// does not start one (overlong forms, surrogates and values above U+10FFFF are
// invalid).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return (left >= 2 && cont(1)) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Bytes copied as they are: printable ASCII except '"', '\\', '<', '>' and '&'.
struct plainBytes {
  // Indexed by unsigned byte value. Entries from 0x80 up stay false, which sends non-ASCII bytes
  // to the UTF-8 check in AppendJsonString and makes IsPlainJsonText false for them.
  bool plain[256] = {};
  constexpr plainBytes() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr plainBytes kPlain;

}  // namespace

bool IsPlainJsonText(std::string_view s) {
  for (const char c : s) {
    if (!kPlain.plain[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    size_t run = i;
    while (run < s.size() && kPlain.plain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out.push_back('"');
}

// In {"a":1,"b":2} the key a finds the entry true and clears it, the value 1 uses up after_key_
// and gets no comma, and the key b finds false and writes one. At top level the stack is empty and
// no comma is written.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // Pushed after BeforeValue, so the comma decision for this object is made in its parent.
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // Needs a matching BeginObject, since popping an empty vector is undefined. The parent's entry
  // is already false, so the next sibling gets its comma.
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// Handles the comma like any value but copies json unchecked; the caller vouches for its form.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

namespace {

struct ThreadScratch {
  JsonWriter writer;
  bool inUse = false;
};
thread_local ThreadScratch scratch;

}  // namespace

// The first use on a thread takes the shared writer and marks it busy; a use nested in it
// allocates its own, which the destructor deletes. The object must be destroyed on the thread that
// made it, because the destructor clears the flag of the current thread.
ScratchJsonWriter::ScratchJsonWriter() : own_(!scratch.inUse) {
  if (own_) {
    scratch.inUse = true;
    w_ = &scratch.writer;
  } else {
    w_ = new JsonWriter();
  }
}

ScratchJsonWriter::~ScratchJsonWriter() {
  if (!own_) {
    delete w_;
    return;
  }
  if (w_->Capacity() > kKeepBytes) {
    // The temporary takes over the large buffer and frees it at the end of this statement, leaving
    // an empty writer behind.
    JsonWriter().Swap(*w_);
  } else {
    w_->Clear();
  }
  // Released last, once the writer is empty again for the next use.
  scratch.inUse = false;
}

std::string JsonStatus(std::string_view message) {
  JsonWriter w;
  w.BeginObject().Key("message").String(message).EndObject();
  return w.Take();
}

}  // namespace varnak
