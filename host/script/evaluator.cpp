#include "host/script/evaluator.h"

#include <climits>
#include <cstdint>
#include <new>
#include <utility>

#include "host/core/errors.h"
#include "host/core/signature.h"
#include "host/script/script.h"

namespace qv::host::lang {
namespace {

std::string Article(char type) {
  const char* n = TypeName(type);
  const bool vowel = n[0] == 'a' || n[0] == 'i' || n[0] == 'o' || n[0] == 'u' || n[0] == 'e';
  return std::string(vowel ? "an " : "a ") + n;
}

}  // namespace

AVSValue Evaluator::Eval(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::kInt: return AVSValue(int(e.integer));
    case Expr::Kind::kFloat: return AVSValue(e.floating);
    case Expr::Kind::kBool: return AVSValue(e.boolean);
    case Expr::Kind::kString: return AVSValue(env_.SaveString(e.text.c_str(), int(e.text.size())));
    case Expr::Kind::kName: return EvalName(e);
    case Expr::Kind::kCall: return EvalCall(e);
    case Expr::Kind::kNeg: return EvalNeg(e);
    case Expr::Kind::kBinary: return EvalBinary(e);
  }
  return AVSValue();
}

void Evaluator::Fail(int line, const std::string& message) const {
  throw ScriptError(name_, line, message);
}

const AVSValue* Evaluator::Var(const std::string& name) const {
  auto it = vars.find(Lower(name));
  return it == vars.end() ? nullptr : &it->second;
}

AVSValue Evaluator::EvalName(const Expr& e) {
  if (const AVSValue* v = Var(e.text)) return *v;
  if (env_.FunctionExists(e.text.c_str())) return Invoke(e, {});
  Fail(e.line, "I don't know what '" + e.text + "' means");
}

AVSValue Evaluator::EvalCall(const Expr& e) {
  std::vector<Arg> args;
  if (e.object) args.push_back(Arg{Eval(*e.object), ""});
  for (const CallArg& a : e.args) args.push_back(Arg{Eval(*a.value), a.name});
  return Invoke(e, std::move(args));
}

// Calls e's function. A plain call that does not bind as written is bound again with
// `last` in front, when `last` holds a clip.
AVSValue Evaluator::Invoke(const Expr& e, std::vector<Arg> args) {
  try {
    const AVSValue* last = Var("last");
    if (!e.object && last && last->IsClip() && env_.FunctionExists(e.text.c_str())) {
      std::string why;
      if (!env_.Binds(e.text, args, &why)) {
        std::vector<Arg> with;
        with.reserve(args.size() + 1);
        with.push_back(Arg{*last, ""});
        with.insert(with.end(), args.begin(), args.end());
        std::string why_last;
        if (env_.Binds(e.text, with, &why_last)) {
          args = std::move(with);
        } else {
          // When the call as written does not begin with a clip, it was most likely
          // meant for `last`; that binding's complaint is then the helpful one.
          const bool starts_with_clip =
              !args.empty() && args[0].name.empty() && args[0].value.IsClip();
          Fail(e.line, starts_with_clip ? why : why_last);
        }
      }
    }
    return env_.Call(e.text, args);
  } catch (const AvisynthError& err) {
    Fail(e.line, err.msg ? err.msg : "");
  } catch (const IoError& err) {
    throw ScriptError(name_, e.line, err.what(), ScriptError::Kind::kIo);
  } catch (const UsageError& err) {
    Fail(e.line, err.what());
  } catch (const std::bad_alloc&) {
    Fail(e.line, e.text + ": out of memory");
  }
}

AVSValue Evaluator::EvalNeg(const Expr& e) {
  const AVSValue v = Eval(*e.lhs);
  if (v.IsInt()) return AVSValue(int(0u - uint32_t(v.AsInt())));
  if (v.IsFloat()) return AVSValue(-v.AsFloat());
  Fail(e.line, std::string("unary '-' cannot be applied to ") + Article(v.Type()));
}

AVSValue Evaluator::EvalBinary(const Expr& e) {
  const AVSValue a = Eval(*e.lhs);
  const AVSValue b = Eval(*e.rhs);
  if (a.IsInt() && b.IsInt()) {
    const int32_t x = a.AsInt(), y = b.AsInt();
    switch (e.op) {
      case '+': return AVSValue(int(uint32_t(x) + uint32_t(y)));
      case '-': return AVSValue(int(uint32_t(x) - uint32_t(y)));
      case '*': return AVSValue(int(uint32_t(x) * uint32_t(y)));
      case '/':
        if (y == 0) Fail(e.line, "division by zero");
        if (x == INT_MIN && y == -1) return AVSValue(INT_MIN);
        return AVSValue(int(x / y));
      default: break;
    }
  }
  if (a.IsFloat() && b.IsFloat()) {
    const double x = a.AsFloat(), y = b.AsFloat();
    switch (e.op) {
      case '+': return AVSValue(x + y);
      case '-': return AVSValue(x - y);
      case '*': return AVSValue(x * y);
      case '/': return AVSValue(x / y);
      default: break;
    }
  }
  if (e.op == '+' && a.IsString() && b.IsString()) {
    const std::string joined = std::string(a.AsString()) + b.AsString();
    return AVSValue(env_.SaveString(joined.c_str(), int(joined.size())));
  }
  Fail(e.line, std::string("operator '") + e.op + "' cannot be applied to " + Article(a.Type()) +
                   " and " + Article(b.Type()));
}

}  // namespace qv::host::lang
