/*
 * Walks a parsed program's statements and expression trees and computes the value the script
 * returns. RunMain sets up the top variables and registers the program's functions, then
 * RunStatements evaluates each statement through Eval. Calls pass through Invoke, which picks a
 * language built-in, a user function with a fresh set of locals, or the environment. The running
 * script's name, folder and variable frame are member state that calls and imports swap and then
 * restore, so error messages name the right place. Strings made by the script are owned here until
 * no variable holds them or they are handed to the environment.
 */
#include "host/script/evaluator.h"

#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <utility>

#include "host/core/call_facts.h"
#include "host/core/errors.h"
#include "host/core/near_names.h"
#include "host/core/paths.h"
#include "host/core/signature.h"
#include "host/core/warning.h"
#include "host/script/parser.h"
#include "host/script/script.h"

namespace qv::host::lang {
namespace {

std::string BaseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Restores a value when it goes out of scope.
template <typename T>
class Saved {
 public:
  // Copies the old value at construction, so the guard has to be made before the place is changed.
  // It also restores when an exception unwinds the scope.
  explicit Saved(T& place) : place_(place), old_(place) {}
  ~Saved() { place_ = std::move(old_); }
  Saved(const Saved&) = delete;
  Saved& operator=(const Saved&) = delete;

 private:
  T& place_;
  T old_;
};

// Room on the stack kept for the expressions of one call and for the functions it calls.
constexpr size_t kStackReserve = 512 * 1024;

}  // namespace

// Takes the stack bounds of the constructing thread, so the programs must run on that same thread.
// The base is the lowest address: with an 8 MiB stack, the limit sits 512 KiB above it and 7.5 MiB
// remain usable. If the bounds cannot be read, stack_low_ stays null and only the counted limits
// apply.
Evaluator::Evaluator(Environment& env) : env_(env) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* base = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &base, &size) == 0 && size > kStackReserve) {
      stack_low_ = static_cast<const char*>(base) + kStackReserve;
    }
    pthread_attr_destroy(&attr);
  }
}

// The address of a local stands in for the stack pointer. The stack grows downwards, so an address
// below the limit means the reserve has been entered.
bool Evaluator::StackLow() const {
  const char here = 0;
  return stack_low_ && &here < stack_low_;
}

AVSValue Evaluator::RunMain(const Program& program, const std::map<std::string, AVSValue>& presets,
                            int* result_line) {
  Vars top;
  // Var looks names up in lower case, so the keys are lowered here or a preset such as "Width"
  // would not be found.
  for (const auto& [key, value] : presets) top[Lower(key)] = value;
  frame_ = &top;
  script_ = program.name;
  // The command runs a script from its own directory, so its file is its base name there.
  const std::string self = BaseName(program.name);
  std::ifstream probe(self);
  // Import compares resolved paths against running_ to detect a cycle, so the main script is
  // entered by its resolved path when it can be opened, and by its plain name otherwise.
  running_.push_back(probe ? RealPath(self) : program.name);
  Define(program);
  AVSValue v = RunStatements(program.statements, false, result_line, program.last_line);
  Pin(v);  // the caller's now
  frame_ = nullptr;
  return v;
}

void Evaluator::Define(const Program& program) {
  // Stores plain pointers into the program, which must therefore outlive every call to its
  // functions. A later definition with the same name, in any letter case, replaces the earlier
  // one.
  for (const auto& f : program.functions) functions_[Lower(f->name)] = f.get();
}

// The AVSValue holds only a character pointer, so made_ keeps the text alive under that pointer as
// its key. The string object sits on the heap behind a unique_ptr, so even a short text stored
// inside the object keeps its address when made_ grows.
AVSValue Evaluator::NewString(int line, std::string text) {
  if (text.size() > kMaxStringBytes) {
    Fail(line, "a string of " + std::to_string(text.size()) +
                   " bytes is more than a script's string may hold (" +
                   std::to_string(kMaxStringBytes >> 20) + " MiB)");
  }
  // The total counts only strings still in made_; those freed by Sweep or passed on by Pin have
  // been subtracted.
  if (made_bytes_ + text.size() > kMaxStringsBytes) {
    Fail(line, "the script's strings would hold more than " +
                   std::to_string(kMaxStringsBytes >> 20) + " MiB");
  }
  auto owned = std::make_unique<std::string>(std::move(text));
  const char* p = owned->c_str();
  made_bytes_ += owned->size();
  made_.emplace(p, std::move(owned));
  return AVSValue(p);
}

namespace {

// Goes into nested arrays, so a string inside an array held by a variable is found as well.
template <typename F>
void ForEachString(const AVSValue& v, F f) {
  if (v.IsArray()) {
    for (int i = 0; i < v.ArraySize(); ++i) ForEachString(v[i], f);
  } else if (v.IsString()) {
    f(v.AsString());
  }
}

}  // namespace

void Evaluator::Pin(AVSValue value) {
  ForEachString(value, [this](const char* p) {
    auto it = made_.find(p);
    // A pointer that is not in made_ was pinned before or did not come from NewString, so pinning
    // the same value twice does nothing the second time.
    if (it == made_.end()) return;
    // The size is read before ownership moves away in the next step; afterwards it->second is
    // empty.
    made_bytes_ -= it->second->size();
    env_.KeepString(std::move(it->second));
    made_.erase(it);
  });
}

void Evaluator::Sweep() {
  if (made_.empty()) return;
  // Marks by address, not by text: two strings with equal contents are separate entries, and each
  // needs its own holder to survive.
  std::unordered_map<const char*, bool> held;
  auto mark = [&](const Vars& vars) {
    for (const auto& entry : vars) {
      ForEachString(entry.second, [&](const char* p) { held[p] = true; });
    }
  };
  // Looking at one frame is enough because this runs only between outermost statements, when no
  // user function is in progress and frame_ is the script's own variables.
  if (frame_) mark(*frame_);
  mark(globals_);
  for (auto it = made_.begin(); it != made_.end();) {
    if (held.count(it->first)) {
      ++it;
    } else {
      made_bytes_ -= it->second->size();
      it = made_.erase(it);
    }
  }
}

AVSValue Evaluator::RunStatements(const std::vector<Statement>& statements, bool as_function,
                                  int* result_line, int last_line) {
  // Restores the count on return and on a throw alike, so a failed nested run does not leave it
  // too high and stop later sweeps.
  const Saved<int> saved_running(statements_running_);
  const bool outermost = ++statements_running_ == 1;
  AVSValue final_value;
  bool final_is_expr = false;
  for (const Statement& s : statements) {
    // By now the previous statement's value is in a variable or no longer needed, so its leftover
    // strings can go. final_value may still point at a freed string, but it is returned only for
    // function bodies, which never run outermost.
    if (outermost) Sweep();
    AVSValue v = Eval(*s.value);
    // Reset for each statement, so only an expression in the very last place counts. A body ending
    // in "x + 1" returns that sum, while one ending in "y = x + 1" falls through to `last`.
    final_is_expr = false;
    switch (s.kind) {
      // Var searches with a lowered key, so s.name must already be in lower case for the variable
      // to be found again.
      case Statement::Kind::kAssign: (*frame_)[s.name] = v; break;
      case Statement::Kind::kGlobal: globals_[s.name] = v; break;
      case Statement::Kind::kExpr:
        // Only a clip becomes `last`; a call made for its effect (LoadPlugin) leaves it.
        if (v.IsClip()) (*frame_)["last"] = v;
        final_value = v;
        final_is_expr = true;
        break;
      case Statement::Kind::kReturn:
        if (result_line) *result_line = s.line;
        return v;
    }
  }
  if (result_line) *result_line = last_line;
  if (as_function && final_is_expr) return final_value;
  // Looks only in the current frame, not in the globals. Without a `last` there, the result is an
  // undefined value.
  auto it = frame_->find("last");
  return it == frame_->end() ? AVSValue() : it->second;
}

AVSValue Evaluator::Eval(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::kInt: return AVSValue(int(e.integer));
    case Expr::Kind::kFloat: return AVSValue(e.floating);
    case Expr::Kind::kBool: return AVSValue(e.boolean);
    case Expr::Kind::kString: return NewString(e.line, e.text);
    case Expr::Kind::kName: return EvalName(e);
    case Expr::Kind::kCall: return EvalCall(e);
    case Expr::Kind::kNeg: return EvalNeg(e);
    case Expr::Kind::kNot: return EvalNot(e);
    case Expr::Kind::kBinary: return EvalBinary(e);
    case Expr::Kind::kTernary: return EvalTernary(e);
  }
  return AVSValue();
}

void Evaluator::Fail(int line, const std::string& message) const {
  throw ScriptError(script_, line, message);
}

// The current frame hides a global of the same name. A caller's locals are not searched, so a
// function sees its own variables and the globals only. The pointer refers into the map and lasts
// as long as that entry.
const AVSValue* Evaluator::Var(const std::string& name) const {
  const std::string key = Lower(name);
  auto it = frame_->find(key);
  if (it != frame_->end()) return &it->second;
  auto global = globals_.find(key);
  return global == globals_.end() ? nullptr : &global->second;
}

const FunctionDef* Evaluator::User(const std::string& name) const {
  auto it = functions_.find(Lower(name));
  return it == functions_.end() ? nullptr : it->second;
}

std::vector<std::string> Evaluator::FunctionNames() const {
  std::vector<std::string> names;
  for (const auto& [lower, f] : functions_) names.push_back(f->name);
  for (const Function& f : env_.Functions()) names.push_back(f.name);
  // Invoke handles these itself, so they are added by hand for the spelling suggestions.
  for (const char* language : {"Import", "Defined", "Default"}) names.push_back(language);
  return names;
}

AVSValue Evaluator::EvalName(const Expr& e) {
  // A variable wins over a function of the same name. A bare function name is a call without
  // arguments, which Invoke may still complete with `last`.
  if (const AVSValue* v = Var(e.text)) return *v;
  if (User(e.text) || env_.FunctionExists(e.text.c_str())) return Invoke(e, {});
  std::vector<std::string> near;
  for (const Vars* vars : {const_cast<const Vars*>(frame_), const_cast<const Vars*>(&globals_)}) {
    for (const auto& [name, value] : *vars) near.push_back(name);
  }
  for (const std::string& f : FunctionNames()) near.push_back(f);
  Fail(e.line, "I don't know what '" + e.text + "' means" + DidYouMean(e.text, near));
}

AVSValue Evaluator::EvalCall(const Expr& e) {
  std::vector<Arg> args;
  // The object goes in front as an unnamed argument, so a.F(b) becomes F(a, b), and it is
  // evaluated before the others.
  if (e.object) args.push_back(Arg{Eval(*e.object), ""});
  for (const CallArg& a : e.args) args.push_back(Arg{Eval(*a.value), a.name});
  return Invoke(e, std::move(args));
}

// Calls e's function: a user function of that name, else the environment's. A plain call
// that does not bind as written is bound again with `last` in front, when `last` holds a
// clip. Defined, Default and Import belong to the language.
AVSValue Evaluator::Invoke(const Expr& e, std::vector<Arg> args) {
  const std::string lower = Lower(e.text);
  const bool positional_only =
      std::all_of(args.begin(), args.end(), [](const Arg& a) { return a.name.empty(); });
  // Checked before user functions, so a script cannot replace Defined with one positional argument
  // or Default with two; other argument shapes go on to the ordinary lookup. The arguments are
  // already evaluated, so an unknown name inside Defined has failed before this point, and Default
  // does not skip its second argument.
  if (lower == "defined" && args.size() == 1 && positional_only) {
    return AVSValue(args.front().value.Defined());
  }
  if (lower == "default" && args.size() == 2 && positional_only) {
    return args.front().value.Defined() ? args.front().value : args.back().value;
  }
  // Unlike Defined and Default, Import gives way to a user function of the same name.
  if (lower == "import" && !User(e.text)) return Import(e.line, args);

  const FunctionDef* user = User(e.text);
  if (!user && !env_.FunctionExists(e.text.c_str())) {
    Fail(e.line,
         "There is no function named '" + e.text + "'" + DidYouMean(e.text, FunctionNames()));
  }
  // A trial binding that runs nothing: it tells whether the arguments fit and, if not, fills in
  // why. CallUser binds a user function again to get the values.
  auto binds = [&](const std::vector<Arg>& a, std::string* why) {
    if (!user) return env_.Binds(e.text, a, why);
    BoundArgs bound;
    return BindArguments(user->name, user->signature, a, &bound, why);
  };
  const AVSValue* last = Var("last");
  // An explicit object, as in a.F(), rules out the implicit clip. Otherwise, for a function taking
  // a clip and an int, F(10) does not bind as written and is retried as F(last, 10). A call that
  // binds as written is left alone, even when it could also take `last`.
  if (!e.object && last && last->IsClip() && (user || env_.FunctionExists(e.text.c_str()))) {
    std::string why;
    if (!binds(args, &why)) {
      std::vector<Arg> with;
      with.reserve(args.size() + 1);
      with.push_back(Arg{*last, ""});
      with.insert(with.end(), args.begin(), args.end());
      std::string why_last;
      if (binds(with, &why_last)) {
        args = std::move(with);
      } else {
        // When the call as written does not begin with a clip, it was most likely meant
        // for `last`; that binding's complaint is then the helpful one.
        const bool starts_with_clip =
            !args.empty() && args.front().name.empty() && args.front().value.IsClip();
        Fail(e.line, starts_with_clip ? why : why_last);
      }
    }
  }
  if (user) return CallUser(*user, e.line, args);
  return CallEnvironment(e.line, e.text, args);
}

void Evaluator::Warn(int line, const std::string& message) {
  if (message.empty()) return;
  const std::string text = script_ + ":" + std::to_string(line) + ": warning: " + message;
  // The text includes script and line, so a call repeated inside a function warns once, while the
  // same message from another line is still printed.
  if (!warned_.insert(text).second) return;
  std::fprintf(stderr, "%s\n", text.c_str());
}

AVSValue Evaluator::CallEnvironment(int line, const std::string& name,
                                    const std::vector<Arg>& args) {
  // Done before the call, because a filter may keep the pointer after this statement, when Sweep
  // would otherwise free the text.
  for (const Arg& a : args) Pin(a.value);
  // What the host knows of the clips a plugin's filter is given: under its refusal, and in
  // the warning when their frame rates differ.
  const Function* called = BoundFunction(env_, name, args);
  const bool plugin = called && called->plugin >= 0;
  const std::string function = called ? called->name : name;
  const std::vector<CallClip> clips = plugin ? ClipsOfCall(*called, args) : std::vector<CallClip>{};
  try {
    AVSValue result;
    {
      // Lives in its own block, so the place is set only while the environment's function runs.
      const WarningPlace place(script_ + ":" + std::to_string(line));
      result = env_.Call(name, args);
    }
    if (plugin) Warn(line, RateWarning(function, clips));
    return result;
  } catch (const ScriptError&) {
    throw;  // located already
  } catch (...) {
    // The failure of the call, at this line: a file's as a file error, the rest as the
    // script's; a fault of the program passes as it is.
    const Failure f = FailureOf(std::current_exception());
    // Fail does not return, so the cases need no break. A bare throw passes on the original
    // exception unchanged.
    switch (f.category) {
      case ErrorCategory::kInternal: throw;
      case ErrorCategory::kOutOfMemory: Fail(line, name + ": out of memory");
      case ErrorCategory::kIo: throw ScriptError(script_, line, f.message, ErrorCategory::kIo);
      case ErrorCategory::kScript:
        // The filter's own text as it is, then the values it was given.
        if (plugin && !clips.empty()) Fail(line, f.message + "\n" + ValuesLine(clips));
        Fail(line, f.message);
      case ErrorCategory::kUsage: Fail(line, f.message);
    }
    throw;
  }
}

AVSValue Evaluator::CallUser(const FunctionDef& f, int line, const std::vector<Arg>& args) {
  // Two limits work together: the count stops the 1001st nested call, and the stack check stops
  // calls with deep expressions that would run out of stack sooner.
  if (calls_ >= kMaxCalls || StackLow()) {
    Fail(line, f.name + ": user functions are nested too deeply (" + std::to_string(calls_) +
                   " calls in progress); does '" + f.name + "' call itself without end?");
  }
  BoundArgs bound;
  std::string why;
  // Binding comes before script_ is switched, so a wrong argument is reported at the caller's line
  // in the caller's script.
  if (!BindArguments(f.name, f.signature, args, &bound, &why)) Fail(line, why);
  Vars locals;
  for (size_t i = 0; i < f.params.size(); ++i) {
    AVSValue v = bound.Values()[i];
    // An int given to a float parameter is converted, so that with x passed as 1, x / 2 is 0.5 in
    // the body and not the integer quotient 0.
    if (f.params[i].type == 'f' && v.IsInt()) v = AVSValue(double(v.AsInt()));
    locals[Lower(f.params[i].name)] = v;
  }
  // Declared after locals, so it is destroyed first: frame_ points back at the caller's variables
  // before locals goes away.
  const Saved<Vars*> saved_frame(frame_);
  const Saved<std::string> saved_script(script_);
  const Saved<int> saved_calls(calls_);
  frame_ = &locals;
  // Errors in the body are then reported against the script that defined the function, which may
  // be an imported one.
  script_ = f.script;
  ++calls_;
  return RunStatements(f.body, true, nullptr, f.line);
}

// Import("file.avs", ...): runs each script here, its paths relative to the importing
// script's folder; its functions and globals stay defined. Returns the last one's result.
AVSValue Evaluator::Import(int line, const std::vector<Arg>& args) {
  if (args.empty()) Fail(line, "Import: give the path of a script to import");
  AVSValue result;
  for (const Arg& a : args) {
    if (!a.name.empty() || !a.value.IsString()) {
      Fail(line,
           "Import: the arguments must be the paths of scripts, not " +
               (a.name.empty() ? Article(a.value.Type()) : "a named argument '" + a.name + "'"));
    }
    std::string path = a.value.AsString();
    if (!path.empty() && path[0] != '/') path = (std::filesystem::path(directory_) / path).string();
    // Only a plain file of a script's size: not a device or a pipe that never ends.
    struct stat st {};
    // Checked before opening, since opening a pipe could block. When stat itself fails, the open
    // below reports the reason. The size limit is 16 << 20, or 16777216 bytes.
    if (stat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > (16 << 20))) {
      Fail(line, "Import: '" + path + "' is not a script file" +
                     (S_ISREG(st.st_mode) ? " (larger than 16 MB)" : ""));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      throw ScriptError(
          script_, line,
          "Import: cannot read '" + path + "': " + std::strerror(errno) + LookedFor(path),
          ErrorCategory::kIo);
    }
    std::ostringstream text;
    text << in.rdbuf();
    env_.NoteInputFile(path);  // no output may replace a script the script reads
    const std::string canonical = RealPath(path);
    // Only scripts still running count, so importing a file again after it has finished is
    // allowed. If a.avs imports b.avs and that imports a.avs, running_ holds a and b, the match is
    // at index 0, and the chain reads "a.avs -> b.avs -> a.avs".
    for (size_t i = 0; i < running_.size(); ++i) {
      if (running_[i] != canonical) continue;
      std::string chain;
      for (size_t k = i; k < running_.size(); ++k) chain += BaseName(running_[k]) + " -> ";
      Fail(line, "Import: '" + path + "' imports itself (" + chain + BaseName(canonical) + ")");
    }
    // running_ also holds the main script, so 64 nested imports make 65 entries and the next one
    // is refused.
    if (int(running_.size()) > kMaxImports) {
      Fail(line, "Import: scripts import one another too deeply (more than " +
                     std::to_string(kMaxImports) + " levels)");
    }
    if (StackLow()) Fail(line, "Import: scripts import one another too deeply");
    try {
      // Kept for the evaluator's lifetime because functions_ points into it. The unique_ptr keeps
      // the program at one address while nested imports make the vector grow.
      imported_.push_back(std::make_unique<Program>(ParseProgram(text.str(), path)));
    } catch (ScriptError& e) {
      e.AddImportedFrom(script_, line);
      throw;
    }
    const Program& program = *imported_.back();
    Define(program);
    // A copy is needed: when the handler below runs, script_ still names the imported script.
    const std::string importer = script_;
    const Saved<std::string> saved_script(script_);
    // Restored at the end of each loop pass, so the next path of the same Import is again resolved
    // from the importer's folder.
    const Saved<std::string> saved_directory(directory_);
    running_.push_back(canonical);
    script_ = program.name;
    directory_ = std::filesystem::path(path).parent_path().string();
    try {
      // frame_ is not changed, so the imported script works on the importer's variables, and its
      // assignments, `last` included, stay visible there.
      result = RunStatements(program.statements, false, nullptr, program.last_line);
    } catch (ScriptError& e) {
      // Caught by reference and rethrown as the same object, so each import level on the way out
      // adds its own place to the error.
      e.AddImportedFrom(importer, line);
      running_.pop_back();
      throw;
    } catch (...) {
      running_.pop_back();
      throw;
    }
    running_.pop_back();
  }
  return result;
}

AVSValue Evaluator::EvalNeg(const Expr& e) {
  const AVSValue v = Eval(*e.lhs);
  // The int test must come first, because AviSynth's IsFloat accepts ints too. Unsigned
  // subtraction makes the lowest int wrap to itself instead of overflowing.
  if (v.IsInt()) return AVSValue(int(0u - uint32_t(v.AsInt())));
  if (v.IsFloat()) return AVSValue(-v.AsFloat());
  Fail(e.line, std::string("unary '-' cannot be applied to ") + Article(v.Type()));
}

bool Evaluator::Truth(const Expr& e, const char* what) {
  const AVSValue v = Eval(e);
  // There is no conversion from numbers: a condition of 1 is an error, not true.
  if (!v.IsBool()) Fail(e.line, std::string(what) + " needs a bool, not " + Article(v.Type()));
  return v.AsBool();
}

AVSValue Evaluator::EvalNot(const Expr& e) {
  return AVSValue(!Truth(*e.lhs, "'!'"));
}

AVSValue Evaluator::EvalTernary(const Expr& e) {
  // Only the chosen branch is evaluated, which lets a recursive function end through its
  // condition.
  return Eval(Truth(*e.cond, "the condition of 'cond ? a : b'") ? *e.lhs : *e.rhs);
}

AVSValue Evaluator::EvalBinary(const Expr& e) {
  const std::string& op = e.text;
  if (op == "&&" || op == "||") {
    const std::string what = "operator '" + op + "'";
    const bool a = Truth(*e.lhs, what.c_str());
    // A false left side settles &&, and a true one settles ||; the right side is then not
    // evaluated, so its type is not checked either. In the other cases the right side alone is the
    // result.
    if (op == "&&" ? !a : a) return AVSValue(a);
    return AVSValue(Truth(*e.rhs, what.c_str()));
  }
  const AVSValue a = Eval(*e.lhs);
  const AVSValue b = Eval(*e.rhs);
  const bool compare =
      op == "==" || op == "!=" || op == "<>" || op == "<" || op == "<=" || op == ">" || op == ">=";
  if (compare) {
    int order = 0;  // <0, 0, >0
    bool ordered = true;
    if (a.IsInt() && b.IsInt()) {
      order = a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt() ? 1 : 0;
    } else if (a.IsFloat() && b.IsFloat()) {
      order = a.AsFloat() < b.AsFloat() ? -1 : a.AsFloat() > b.AsFloat() ? 1 : 0;
    } else if (a.IsString() && b.IsString()) {
      order = strcasecmp(a.AsString(), b.AsString());  // as names are: case-insensitive
    } else if (a.IsBool() && b.IsBool()) {
      order = int(a.AsBool()) - int(b.AsBool());
      ordered = false;
    } else {
      Fail(e.line, "operator '" + op + "' cannot compare " + Article(a.Type()) + " and " +
                       Article(b.Type()));
    }
    if (op == "==") return AVSValue(order == 0);
    if (op == "!=" || op == "<>") return AVSValue(order != 0);
    // Placed after the equality operators, so bools can be tested with == and != but not ordered.
    if (!ordered) Fail(e.line, "operator '" + op + "' cannot order bools");
    if (op == "<") return AVSValue(order < 0);
    if (op == "<=") return AVSValue(order <= 0);
    if (op == ">") return AVSValue(order > 0);
    return AVSValue(order >= 0);
  }
  if (a.IsClip() && b.IsClip() && (op == "+" || op == "++")) {
    // Goes straight to the environment, so a user function with one of these names does not change
    // what the operators do.
    return CallEnvironment(e.line, op == "+" ? "UnalignedSplice" : "AlignedSplice",
                           {Arg{a, ""}, Arg{b, ""}});
  }
  if (a.IsInt() && b.IsInt()) {
    const int32_t x = a.AsInt(), y = b.AsInt();
    // Unsigned arithmetic gives a defined wrap where signed overflow would be undefined:
    // 2147483647 + 1 becomes -2147483648.
    if (op == "+") return AVSValue(int(uint32_t(x) + uint32_t(y)));
    if (op == "-") return AVSValue(int(uint32_t(x) - uint32_t(y)));
    if (op == "*") return AVSValue(int(uint32_t(x) * uint32_t(y)));
    if (op == "/" || op == "%") {
      if (y == 0) Fail(e.line, "division by zero");
      // The true quotient, 2147483648, does not fit an int and the division would be undefined, so
      // the wrapped quotient and the remainder 0 are given directly.
      if (x == INT_MIN && y == -1) return AVSValue(op == "/" ? INT_MIN : 0);
      // Division truncates toward zero: -7 / 2 is -3 and -7 % 2 is -1.
      return AVSValue(op == "/" ? int(x / y) : int(x % y));
    }
  }
  // Reached when at least one side is a real float, so 1 + 2.5 gives 3.5. Division by zero is not
  // an error here, unlike for ints.
  if (a.IsFloat() && b.IsFloat()) {
    const double x = a.AsFloat(), y = b.AsFloat();
    if (op == "+") return AVSValue(x + y);
    if (op == "-") return AVSValue(x - y);
    if (op == "*") return AVSValue(x * y);
    if (op == "/") return AVSValue(x / y);
    if (op == "%") return AVSValue(std::fmod(x, y));
  }
  if (op == "+" && a.IsString() && b.IsString()) {
    const size_t left = std::strlen(a.AsString()), right = std::strlen(b.AsString());
    // Checked before joining, so an oversized result is never built; NewString then checks the
    // total of all strings.
    if (left + right > kMaxStringBytes) {
      Fail(e.line, "joining strings of " + std::to_string(left) + " and " + std::to_string(right) +
                       " bytes makes more than a script's string may hold (" +
                       std::to_string(kMaxStringBytes >> 20) + " MiB)");
    }
    return NewString(e.line, std::string(a.AsString()) + b.AsString());
  }
  Fail(e.line, "operator '" + op + "' cannot be applied to " + Article(a.Type()) + " and " +
                   Article(b.Type()));
}

}  // namespace qv::host::lang
