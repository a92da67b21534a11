/*
 * Turns argv into options and command words in one pass from left to right. An argument that looks
 * like an option is found in a table, whose kind decides whether a value is required, and Store
 * converts that value into its CliOptions field. The first error ends the pass with the output
 * partly filled, so the result is usable only when the status is ok.
 */
#include "cli/cli_args.h"

#include <string_view>

#include "core/log.h"
#include "node/config.h"

namespace varnak::cli {
namespace {

enum class Kind { kBool, kText, kIndex };

struct OptionDef {
  std::string_view name;
  Kind kind;
};

constexpr OptionDef kOptions[] = {
    {"account", Kind::kIndex},      {"fee", Kind::kText},  {"h", Kind::kBool},
    {"help", Kind::kBool},          {"index", Kind::kIndex}, {"json", Kind::kBool},
    {"key-file", Kind::kText},      {"node", Kind::kText}, {"oracle-key-file", Kind::kText},
    {"payload", Kind::kText},       {"version", Kind::kBool},
};

const OptionDef* Find(std::string_view name) {
  for (const auto& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

Status Store(CliOptions& o, std::string_view name, std::string_view value, bool* seen) {
  // A separate flag is needed because nodeUrl starts with a default, so the field itself cannot
  // show whether the option was given.
  if (*seen) return Status::Error("option -" + std::string(name) + " given twice");
  *seen = true;
  auto text = [&](std::optional<std::string>& field) {
    field = std::string(value);
    return Status::Ok();
  };
  auto index = [&](std::optional<uint32_t>& field) {
    std::string why;
    auto v = ParseUnsignedFlagValue(value, &why);
    // Checked before the cast, which would otherwise wrap: 4294967296 would become index 0.
    if (v && *v > UINT32_MAX) why = "value out of range";
    if (!v || *v > UINT32_MAX)
      return Status::Error("invalid value " + Quote(value) + " for -" + std::string(name) + ": " + why);
    field = static_cast<uint32_t>(*v);
    return Status::Ok();
  };
  if (name == "node") {
    o.nodeUrl = std::string(value);
    return Status::Ok();
  }
  if (name == "key-file") return text(o.keyFile);
  if (name == "oracle-key-file") return text(o.oracleKeyFile);
  if (name == "fee") return text(o.fee);
  if (name == "payload") return text(o.payload);
  if (name == "account") return index(o.account);
  // Every name not matched above lands here, so a new valued option in kOptions needs its own
  // branch before this line.
  return index(o.index);
}

}  // namespace

Status ParseCliArgs(int argc, const char* const* argv, CliInvocation* out) {
  *out = CliInvocation{};
  CliOptions& o = out->options;
  bool seen[std::size(kOptions)] = {};
  bool wordsOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (wordsOnly || arg.size() < 2 || arg[0] != '-') {
      out->words.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      wordsOnly = true;
      continue;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    // "--fee=" yields an empty value, not a missing one, so the next argument is not consumed.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionDef* def = Find(name);
    if (def == nullptr) return Status::Error("unknown option: " + Quote(arg));
    if (def->kind == Kind::kBool) {
      bool b = true;
      if (value) {
        auto parsed = ParseBoolFlagValue(*value);
        if (!parsed) return Status::Error("invalid boolean value " + Quote(*value) + " for -" + std::string(name));
        b = *parsed;
      }
      // Both help spellings share one field, so "--help -h=false" leaves help on.
      if (name == "json") o.json = b;
      else if (name == "version") o.version = b;
      else o.help = o.help || b;
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) return Status::Error("option -" + std::string(name) + " needs a value");
      // The next argument is taken even if it starts with a dash: "--fee -1" stores "-1".
      value = std::string_view(argv[++i]);
    }
    // The entry's position in kOptions is its slot in seen; "fee" uses slot 1.
    if (Status st = Store(o, name, *value, &seen[def - kOptions]); !st.ok()) return st;
  }
  return Status::Ok();
}

}  // namespace varnak::cli
