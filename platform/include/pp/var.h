// A value passed between the page and the module, or to a socket option.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace pp {

// A tagged value: type_ picks which field holds the data, and strings sit in a shared immutable
// buffer, so copying a Var never copies the text.
class Var {
 public:
  struct Null {};

  Var() : type_(Type::kUndefined) {}
  Var(Null) : type_(Type::kNull) {}
  // A bool is kept as 1 or 0 in int_, so AsInt on true gives 1.
  Var(bool b) : type_(Type::kBool), int_(b ? 1 : 0) {}
  Var(int32_t i) : type_(Type::kInt), int_(i) {}
  Var(double d) : type_(Type::kDouble), double_(d) {}
  // A null pointer becomes the empty string rather than a null Var.
  Var(const char* s) : type_(Type::kString), string_(std::make_shared<const std::string>(s ? s : "")) {}
  Var(const std::string& s) : type_(Type::kString), string_(std::make_shared<const std::string>(s)) {}

  bool is_undefined() const { return type_ == Type::kUndefined; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_int() const { return type_ == Type::kInt; }
  bool is_double() const { return type_ == Type::kDouble; }
  bool is_number() const { return is_int() || is_double(); }
  bool is_string() const { return type_ == Type::kString; }

  // Each accessor gives the type's empty value when the Var holds another type.
  bool AsBool() const { return type_ == Type::kBool && int_ != 0; }
  int32_t AsInt() const {
    if (type_ == Type::kInt || type_ == Type::kBool) return int_;
    // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (type_ == Type::kDouble) return static_cast<int32_t>(double_);
    return 0;
  }
  double AsDouble() const {
    if (type_ == Type::kDouble) return double_;
    // Unlike AsInt, a bool is not converted here: Var(true).AsDouble() is 0.0.
    if (type_ == Type::kInt) return int_;
    return 0.0;
  }
  // Returns a copy of the shared text; any non-string, including null, gives an empty string.
  std::string AsString() const { return type_ == Type::kString ? *string_ : std::string(); }

  // Short description for diagnostics.
  std::string DebugString() const;

 private:
  enum class Type { kUndefined, kNull, kBool, kInt, kDouble, kString };
  Type type_;
  int32_t int_ = 0;
  double double_ = 0.0;
  std::shared_ptr<const std::string> string_;
};

}  // namespace pp
