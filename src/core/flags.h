#pragma once
// Command-line options in the usual single-dash style: "-name value" and
// "-name=value" for text and integer options, "-name" or "-name=false" for
// flags; a second leading dash is accepted too. Parsing stops at the first
// argument that is not an option, or after "--".

#include <cstdint>
#include <string>
#include <vector>

namespace vigil::core {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Bool(bool* target, std::string name, bool def, std::string usage);
  void Int(int64_t* target, std::string name, int64_t def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // On kError, error() holds the message ("flag provided but not defined: -x").
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of PROGRAM:" and one entry per option, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    std::string name, usage, def_text;
    Kind kind;
    void* target;
  };
  Flag* Find(const std::string& name);
  bool Set(Flag& f, const std::string& value);

  std::string program_;
  std::vector<Flag> flags_;
  std::string error_;
  std::vector<std::string> rest_;
};

}  // namespace vigil::core
