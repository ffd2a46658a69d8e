/*
 * Registers options as typed targets, parses an argument list straight into them and renders the
 * help text. String, Bool and Int write the default into the caller's variable at once and keep a
 * raw pointer to it, so that variable must stay alive until parsing is over. Parse splits an
 * argument into name and value, Find looks up the entry and Set converts the value by its kind.
 * Nothing is rolled back: options stored before a failing one keep their new values.
 */
#include "core/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace vigil::core {
namespace {

bool ParseBool(const std::string& s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    // The return value says whether the word was recognised, not what it means: "false" stores
    // false and returns true.
    if (s == f) return *out = false, true;
  }
  return false;
}

}  // namespace

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage), def, Kind::kString, target});
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  // A false default is kept as empty text, which makes Usage leave out the "(default ...)" part;
  // Int does the same for 0.
  flags_.push_back({std::move(name), std::move(usage), def ? "true" : "", Kind::kBool, target});
}

void FlagSet::Int(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage), def ? std::to_string(def) : "", Kind::kInt, target});
}

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::Set(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = value;
      return true;
    case Kind::kBool:
      return ParseBool(value, static_cast<bool*>(f.target));
    case Kind::kInt: {
      // Base prefixes (0x, 0o, 0b, leading 0) are accepted, as operators expect from such tools.
      std::string digits = value;
      // Underscores serve as digit separators, so "1_000" reads as 1000.
      digits.erase(std::remove(digits.begin(), digits.end(), '_'), digits.end());
      if (digits.empty()) return false;
      errno = 0;
      char* end = nullptr;
      int base = 10;
      std::string body = digits;
      bool neg = false;
      // The sign comes off first so the prefix tests see the digits: "-0x10" becomes "0x10", then
      // "10" in base 16, and ends as -16.
      if (body[0] == '+' || body[0] == '-') {
        neg = body[0] == '-';
        body.erase(0, 1);
      }
      if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
        base = 16, body.erase(0, 2);
      } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) {
        base = 2, body.erase(0, 2);
      } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) {
        base = 8, body.erase(0, 2);
      } else if (body.size() > 1 && body[0] == '0') {
        base = 8, body.erase(0, 1);
      }
      // strtoll accepts a sign of its own, so a second one, as in "--5" or "0x-5", has to be
      // refused here.
      if (body.empty() || body[0] == '+' || body[0] == '-') return false;
      // The sign goes back on before the conversion because the lowest 64-bit value has no
      // positive counterpart that fits.
      const std::string signed_body = neg ? "-" + body : body;
      long long v = std::strtoll(signed_body.c_str(), &end, base);
      // errno catches a value out of range, and *end catches leftover text: "08" is read in base
      // 8, stops at the 8 and fails.
      if (errno != 0 || !end || *end != '\0') return false;
      *static_cast<int64_t*>(f.target) = v;
      return true;
    }
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is treated as an ordinary argument, so it ends the options and stays in rest_.
    if (a.size() < 2 || a[0] != '-') {
      rest_.assign(args.begin() + static_cast<long>(i), args.end());
      return Outcome::kOk;
    }
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      rest_.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      return Outcome::kOk;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + a;
      return Outcome::kError;
    }
    std::string value;
    bool has_value = false;
    // Only the first "=" splits, so "-c=a=b" gives c the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* f = Find(name);
    if (!f) {
      // Reached only when the program has not registered the name itself; a registered "h" is
      // handled like other options.
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    if (f->kind == Kind::kBool) {
      // A flag never takes the following argument: in "-v false", v becomes true and "false" ends
      // the options.
      if (!has_value) value = "true";
      if (!Set(*f, value)) {
        error_ = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return Outcome::kError;
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // The next argument is taken whatever it looks like, so "-c -v" sets c to "-v".
      value = args[++i];
    }
    if (!Set(*f, value)) {
      error_ = "invalid value \"" + value + "\" for flag -" + name + ": parse error";
      return Outcome::kError;
    }
  }
  rest_.clear();
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  // Pointers are sorted instead of the entries, so flags_ keeps its registration order.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::kString) out += " string";
    if (f->kind == Kind::kInt) out += " int";
    // Short bool options keep their text on the same line.
    out += (f->name.size() == 1 && f->kind == Kind::kBool) ? "\t" : "\n    \t";
    out += f->usage;
    if (!f->def_text.empty()) {
      out += f->kind == Kind::kString ? " (default \"" + f->def_text + "\")" : " (default " + f->def_text + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace vigil::core
