#include "host/core/signature.h"

#include <strings.h>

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

bool ParseSignature(const std::string& params, std::vector<ParamItem>* items, std::string* error) {
  items->clear();
  size_t i = 0;
  while (i < params.size()) {
    ParamItem item;
    if (params[i] == '[') {
      const size_t close = params.find(']', i);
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

namespace {

bool Fits(char type, const AVSValue& v) {
  switch (type) {
    case 'c': return v.IsClip();
    case 'b': return v.IsBool();
    case 'i': return v.IsInt();
    case 'f': return v.IsFloat();
    case 's': return v.IsString();
    case '.': return v.Defined();
    default: return false;
  }
}

std::string Describe(const std::string& fn, size_t index, const ParamItem& item) {
  if (!item.name.empty()) return fn + ": argument '" + item.name + "'";
  return fn + ": argument " + std::to_string(index + 1);
}

}  // namespace

std::string Article(char type) {
  const char* name = TypeName(type);
  const char c = name[0];
  const bool vowel = c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
  return std::string(vowel ? "an " : "a ") + name;
}

bool BindArguments(const std::string& name, const std::string& params, const std::vector<Arg>& args,
                   BoundArgs* bound, std::string* error) {
  std::vector<ParamItem> items;
  if (!ParseSignature(params, &items, error)) {
    *error = name + ": " + *error;
    return false;
  }
  std::vector<const AVSValue*> positional;
  std::vector<const Arg*> named;
  for (const Arg& a : args) {
    if (a.name.empty()) {
      positional.push_back(&a.value);
    } else {
      named.push_back(&a);
    }
  }

  bound->values_.assign(items.size(), AVSValue());
  bound->arrays_.clear();
  std::vector<bool> given(items.size(), false);
  size_t next = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const ParamItem& item = items[i];
    if (item.repeat) {
      auto array = std::make_unique<std::vector<AVSValue>>();
      while (next < positional.size() && Fits(item.type, *positional[next])) {
        array->push_back(*positional[next++]);
      }
      if (item.repeat == '+' && array->empty()) {
        if (next < positional.size()) {
          *error = Describe(name, i, item) + " must be " + Article(item.type) + ", not " +
                   Article(positional[next]->Type());
        } else {
          *error = Describe(name, i, item) + " needs at least one " + TypeName(item.type);
        }
        return false;
      }
      bound->values_[i] = AVSValue(array->data(), int(array->size()));
      bound->arrays_.push_back(std::move(array));
      given[i] = true;
      continue;
    }
    if (next >= positional.size()) continue;
    const AVSValue& v = *positional[next];
    if (!v.Defined() && item.optional()) {  // an explicit "left out"
      ++next;
      continue;
    }
    if (!Fits(item.type, v)) {
      *error =
          Describe(name, i, item) + " must be " + Article(item.type) + ", not " + Article(v.Type());
      return false;
    }
    bound->values_[i] = v;
    given[i] = true;
    ++next;
  }
  if (next < positional.size()) {
    *error = name + ": too many arguments";
    return false;
  }
  for (const Arg* a : named) {
    size_t i = 0;
    while (i < items.size() && strcasecmp(items[i].name.c_str(), a->name.c_str()) != 0) ++i;
    if (i == items.size() || items[i].name.empty()) {
      *error = name + " does not have a named argument '" + a->name + "'";
      return false;
    }
    if (given[i]) {
      *error = Describe(name, i, items[i]) + " is given twice";
      return false;
    }
    if (!Fits(items[i].type, a->value)) {
      *error = Describe(name, i, items[i]) + " must be " + Article(items[i].type) + ", not " +
               Article(a->value.Type());
      return false;
    }
    bound->values_[i] = a->value;
    given[i] = true;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (!given[i] && !items[i].optional() && items[i].repeat != '*') {
      *error = Describe(name, i, items[i]) + " (" + Article(items[i].type) + ") is missing";
      return false;
    }
  }
  return true;
}

}  // namespace qv::host
