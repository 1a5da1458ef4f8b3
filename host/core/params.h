// A host function's arguments read by name.
//
// A function's Params are the signature it registers and a name for each of the signature's
// items, in order; its create function reads each argument by one of those names:
//
//   constexpr Params kCrop{"ciiii[align]b", "clip left top width height align"};
//   env.AddFunction("Crop", kCrop.signature(), CreateCrop, nullptr);
//   ...
//   const Args<kCrop> a(args);
//   const int left = a.Get<kCrop["left"]>().AsInt();
//
// Both are checked when the code compiles: Params whose names do not fit the signature (more
// or fewer names than items, an optional item named otherwise than its [name], one name
// twice) are not a constant, and neither is a name that is not one of them, so neither
// compiles. An item that repeats (+ or *) is read as one array.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "avisynth.h"

namespace qv::host {

namespace params_fault {
// Reached only by Params that do not fit their signature. They are not constexpr, so that
// such Params fail to compile with the fault in the compiler's message.
[[noreturn]] inline void NamesAreFewerThanTheSignaturesItems() {
  throw std::logic_error("fewer names than the signature's items");
}
[[noreturn]] inline void NamesAreMoreThanTheSignaturesItems() {
  throw std::logic_error("more names than the signature's items");
}
[[noreturn]] inline void NameDiffersFromTheItemsBracketName() {
  throw std::logic_error("a name differs from its item's [name]");
}
[[noreturn]] inline void NameGivenTwice() { throw std::logic_error("a name given twice"); }
[[noreturn]] inline void NameIsNotOneOfTheParams() {
  throw std::logic_error("a name that is not one of the function's");
}
[[noreturn]] inline void SignatureIsMalformed() {
  throw std::logic_error("a malformed signature");
}
}  // namespace params_fault

class Params {
 public:
  constexpr Params(const char* signature, const char* names)
      : signature_(signature), names_(names), count_(Check(signature, names)) {}

  constexpr const char* signature() const { return signature_; }
  constexpr int count() const { return count_; }

  // The position of the item called name (as a template argument or a constexpr, a name
  // that is not one of them does not compile).
  constexpr int operator[](std::string_view name) const {
    std::string_view rest = names_;
    for (int i = 0; !rest.empty(); ++i) {
      if (NextName(&rest) == name) return i;
    }
    params_fault::NameIsNotOneOfTheParams();
  }

  // Whether one of the items is called name.
  constexpr bool Has(std::string_view name) const {
    std::string_view rest = names_;
    for (std::string_view n = NextName(&rest); !n.empty(); n = NextName(&rest)) {
      if (n == name) return true;
    }
    return false;
  }

  // The name of item i ("" past the last).
  constexpr std::string_view NameAt(int i) const {
    std::string_view rest = names_;
    for (std::string_view n = NextName(&rest); !n.empty(); n = NextName(&rest)) {
      if (i-- == 0) return n;
    }
    return {};
  }

 private:
  // The next blank-separated name of *rest, taken off it ("" at the end).
  static constexpr std::string_view NextName(std::string_view* rest) {
    size_t b = 0;
    while (b < rest->size() && (*rest)[b] == ' ') ++b;
    size_t e = b;
    while (e < rest->size() && (*rest)[e] != ' ') ++e;
    const std::string_view name = rest->substr(b, e - b);
    rest->remove_prefix(e);
    return name;
  }

  // The item count, when the names fit the signature.
  static constexpr int Check(std::string_view signature, std::string_view names) {
    std::string_view rest = names;
    int count = 0;
    for (size_t i = 0; i < signature.size(); ++count) {
      std::string_view bracket;
      if (signature[i] == '[') {
        const size_t close = signature.find(']', i);
        if (close == std::string_view::npos) params_fault::SignatureIsMalformed();
        bracket = signature.substr(i + 1, close - i - 1);
        i = close + 1;
      }
      if (i >= signature.size()) params_fault::SignatureIsMalformed();
      ++i;  // the type letter
      if (i < signature.size() && (signature[i] == '+' || signature[i] == '*')) ++i;
      const std::string_view name = NextName(&rest);
      if (name.empty()) params_fault::NamesAreFewerThanTheSignaturesItems();
      if (!bracket.empty() && name != bracket) params_fault::NameDiffersFromTheItemsBracketName();
      std::string_view earlier = names;
      for (int j = 0; j < count; ++j) {
        if (NextName(&earlier) == name) params_fault::NameGivenTwice();
      }
    }
    if (!NextName(&rest).empty()) params_fault::NamesAreMoreThanTheSignaturesItems();
    return count;
  }

  const char* signature_;
  const char* names_;
  int count_;
};

// The arguments a create function of P is given, read by P's names. It refers to them: it
// lives no longer than the call.
template <const Params& P>
class Args {
 public:
  explicit Args(const AVSValue& args) : args_(args) {
    if (args.ArraySize() != P.count()) {
      throw std::logic_error(std::string("arguments do not fit the signature ") + P.signature());
    }
  }

  // The argument at position I of P: Get<P["name"]>().
  template <int I>
  const AVSValue& Get() const {
    static_assert(I >= 0 && I < P.count(), "not an item of the signature");
    return args_[I];
  }

 private:
  const AVSValue& args_;
};

}  // namespace qv::host
