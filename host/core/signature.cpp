/*
 * Turns a signature string into items and fits one call's arguments to them. BindArguments parses
 * the signature, parts the arguments into positional and named, and runs a Binder over both. The
 * first problem ends the binding: its message goes to the caller and the BoundArgs stays as it
 * was. On success the values and the arrays they point into move to the BoundArgs together. The
 * parser and the type names also serve ReadableSignature and the messages.
 */
#include "host/core/signature.h"

#include <strings.h>

#include <utility>

#include "host/core/near_names.h"

namespace qv::host {

const char* TypeName(char type) {
  switch (type) {
    case 'c': return "clip";
    case 'b': return "bool";
    case 'i': return "int";
    case 'f': return "float";
    case 's': return "string";
    case 'a': return "array";
    case '.': return "value";
    default: return "nothing";
  }
}

// Each turn of the loop takes one item: an optional [name], a type letter, an optional repeat
// mark. "ci+[align]b" gives a clip, a repeating int and an optional bool called align. After a
// failure items still holds what was parsed before it.
bool ParseSignature(const std::string& params, std::vector<ParamItem>* items, std::string* error) {
  items->clear();
  size_t i = 0;
  while (i < params.size()) {
    ParamItem item;
    if (params[i] == '[') {
      const size_t close = params.find(']', i);
      // Empty brackets are refused because an empty name is what marks an item as required and
      // known by position only.
      if (close == std::string::npos || close == i + 1) {
        *error = "malformed signature \"" + params + "\"";
        return false;
      }
      item.name = params.substr(i + 1, close - i - 1);
      i = close + 1;
      if (i >= params.size()) {
        *error = "malformed signature \"" + params + "\"";
        return false;
      }
    }
    const char t = params[i++];
    if (t != 'c' && t != 'b' && t != 'i' && t != 'f' && t != 's' && t != '.') {
      *error = "malformed signature \"" + params + "\"";
      return false;
    }
    item.type = t;
    if (i < params.size() && (params[i] == '+' || params[i] == '*')) item.repeat = params[i++];
    items->push_back(std::move(item));
  }
  return true;
}

std::string ReadableSignature(const std::string& name, const std::string& params) {
  std::vector<ParamItem> items;
  std::string error;
  // A signature that does not parse is shown raw after the name, so the caller gets a text in
  // either case.
  if (!ParseSignature(params, &items, &error)) return name + " " + params;
  std::string out = name + "(";
  for (size_t i = 0; i < items.size(); ++i) {
    const ParamItem& item = items[i];
    if (i) out += ", ";
    std::string type = item.type == '.' ? "value" : TypeName(item.type);
    if (item.repeat == '+') type += "...";
    if (item.repeat == '*') type = "[" + type + "...]";
    out += type;
    if (item.optional()) out += " " + item.name + "=";
  }
  return out + ")";
}

namespace {

bool Fits(char type, const AVSValue& v) {
  switch (type) {
    case 'c': return v.IsClip();
    case 'b': return v.IsBool();
    case 'i': return v.IsInt();
    case 'f': return v.IsFloat();
    case 's': return v.IsString();
    // Takes a value of whatever type, but not an undefined one.
    case '.': return v.Defined();
    default: return false;
  }
}

std::string Describe(const std::string& fn, size_t index, const ParamItem& item) {
  if (!item.name.empty()) return fn + ": argument '" + item.name + "'";
  // Positions count from 0 in the code and from 1 in messages.
  return fn + ": argument " + std::to_string(index + 1);
}

}  // namespace

std::string Article(char type) {
  const char* name = TypeName(type);
  const char c = name[0];
  const bool vowel = c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
  return std::string(vowel ? "an " : "a ") + name;
}

namespace {

std::string Mismatch(const std::string& fn, size_t index, const ParamItem& item,
                     const AVSValue& v) {
  return Describe(fn, index, item) + " must be " + Article(item.type) + ", not " +
         Article(v.Type());
}

// Binds the arguments of one call in three steps: positional values in signature order, then
// named values, then the check that every required item is given.
class Binder {
 public:
  Binder(const std::string& name, std::vector<ParamItem> items)
      : name_(name), items_(std::move(items)), values_(items_.size()), given_(items_.size()) {}

  // Walks items and values side by side. For "ci*s" and the values clip, 1, 2, "x", the clip goes
  // to the first item, 1 and 2 become one array and "x" goes to the last. Items left when the
  // values run out are no error yet: Named may fill them, and Complete reports the required ones.
  // A repeating item is visited even then, so that * gets its empty array and + its message.
  bool Positional(const std::vector<const AVSValue*>& values) {
    size_t next = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].repeat) {
        if (!Repeated(i, values, &next)) return false;
      } else if (next < values.size()) {
        if (!Single(i, *values[next++])) return false;
      }
    }
    return next == values.size() || Fail(name_ + ": too many arguments");
  }

  bool Named(const std::vector<const Arg*>& named) {
    for (const Arg* a : named) {
      size_t i = 0;
      while (i < items_.size() && strcasecmp(items_[i].name.c_str(), a->name.c_str()) != 0) ++i;
      // Items without a name cannot be addressed this way; they are left out of the suggestions
      // too.
      if (i == items_.size() || items_[i].name.empty()) {
        std::vector<std::string> names;
        for (const ParamItem& item : items_) {
          if (!item.name.empty()) names.push_back(item.name);
        }
        return Fail(name_ + " does not have a named argument '" + a->name + "'" +
                    DidYouMean(a->name, names));
      }
      // Catches a name repeated in the call as well as an item that a positional value has already
      // filled, which is why Positional runs first.
      if (given_[i]) return Fail(Describe(name_, i, items_[i]) + " is given twice");
      if (!Fits(items_[i].type, a->value)) return Fail(Mismatch(name_, i, items_[i], a->value));
      Set(i, a->value);
    }
    return true;
  }

  bool Complete() {
    for (size_t i = 0; i < items_.size(); ++i) {
      // An optional item that was not given passes, and its place in values_ keeps the default,
      // undefined AVSValue.
      if (!given_[i] && !items_[i].optional() && items_[i].repeat != '*') {
        return Fail(Describe(name_, i, items_[i]) + " (" + Article(items_[i].type) +
                    ") is missing");
      }
    }
    return true;
  }

  const std::string& error() const { return error_; }
  std::vector<AVSValue>& values() { return values_; }
  std::vector<std::unique_ptr<std::vector<AVSValue>>>& arrays() { return arrays_; }

 private:
  // A + or * item: the consecutive positional values that fit, as one array.
  bool Repeated(size_t i, const std::vector<const AVSValue*>& values, size_t* next) {
    const ParamItem& item = items_[i];
    auto array = std::make_unique<std::vector<AVSValue>>();
    // Takes as many values as fit, so a following item of the same type gets none: "i+i" with 1,
    // 2, 3 puts all three in the array and leaves the second item missing.
    while (*next < values.size() && Fits(item.type, *values[*next])) {
      array->push_back(*values[(*next)++]);
    }
    if (item.repeat == '+' && array->empty()) {
      // A value of another type is named in the message; only when no values are left does it ask
      // for at least one.
      if (*next < values.size()) return Fail(Mismatch(name_, i, item, *values[*next]));
      return Fail(Describe(name_, i, item) + " needs at least one " + TypeName(item.type));
    }
    // The AVSValue points at the vector's elements. The vector sits on the heap behind a
    // unique_ptr, so the pointer holds when arrays_ grows or is moved out.
    Set(i, AVSValue(array->data(), int(array->size())));
    arrays_.push_back(std::move(array));
    return true;
  }

  // One positional value; an undefined value leaves an optional item out.
  bool Single(size_t i, const AVSValue& v) {
    // The item is not marked as given, so a named argument can still fill it.
    if (!v.Defined() && items_[i].optional()) return true;
    if (!Fits(items_[i].type, v)) return Fail(Mismatch(name_, i, items_[i], v));
    Set(i, v);
    return true;
  }

  void Set(size_t i, const AVSValue& v) {
    values_[i] = v;
    given_[i] = true;
  }

  // Returns false in every case, so a check can record its message and leave in one statement.
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  const std::string& name_;
  // Must stay declared before values_ and given_: the constructor sizes both from items_, and
  // members are initialised in the order of declaration.
  const std::vector<ParamItem> items_;
  std::vector<AVSValue> values_;
  std::vector<bool> given_;
  std::vector<std::unique_ptr<std::vector<AVSValue>>> arrays_;
  std::string error_;
};

}  // namespace

bool BindArguments(const std::string& name, const std::string& params, const std::vector<Arg>& args,
                   BoundArgs* bound, std::string* error) {
  std::vector<ParamItem> items;
  if (!ParseSignature(params, &items, error)) {
    *error = name + ": " + *error;
    return false;
  }
  // Both lists hold pointers into args, not copies, and are used only while this call runs.
  std::vector<const AVSValue*> positional;
  std::vector<const Arg*> named;
  for (const Arg& a : args) {
    if (a.name.empty()) {
      positional.push_back(&a.value);
    } else {
      named.push_back(&a);
    }
  }
  Binder binder(name, std::move(items));
  // The order matters, and || stops at the first step that fails, so the error is that step's own.
  if (!binder.Positional(positional) || !binder.Named(named) || !binder.Complete()) {
    *error = binder.error();
    return false;
  }
  // Values and arrays must move together, since array values point into the vectors that arrays_
  // owns.
  bound->values_ = std::move(binder.values());
  bound->arrays_ = std::move(binder.arrays());
  return true;
}

}  // namespace qv::host
