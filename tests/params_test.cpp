// Host functions' arguments read by name: the names checked against the signature, and the
// values a script passes read back under them.
#include "host/core/params.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>

#include "host/builtins/builtins.h"
#include "host/script/script.h"

namespace qv::host {
namespace {

constexpr Params kSample{"ci[x]f[list]s*[y]b", "clip n x list y"};
static_assert(kSample.count() == 5);
static_assert(kSample["clip"] == 0 && kSample["n"] == 1 && kSample["list"] == 3);
static_assert(kSample["y"] == 4);
static_assert(Params("", "").count() == 0);
static_assert(Params("c+", "clips").count() == 1);

TEST(Params, NamesThatDoNotFitTheSignatureAreRefused) {
  // Made at run time here, so that the fault is a throw rather than a failed build.
  const struct {
    const char* signature;
    const char* names;
    const char* fault;  // "" when they fit
  } cases[] = {
      {"ciiii[align]b", "clip left top width height align", ""},
      {"ciiii[align]b", "  clip left  top width height align ", ""},
      {"cbic+i+", "base thumbnails mode clips frames", ""},
      {"s[x]i", "path x", ""},
      {"ciiii[align]b", "clip left top width height", "fewer names"},
      {"ci", "clip n extra", "more names"},
      {"c[x]i[y]i", "clip y x", "differs from its item's [name]"},
      {"c[x]i", "clip X", "differs from its item's [name]"},
      {"cii", "clip a a", "given twice"},
      {"c[x", "clip x", "malformed"},
      {"c[x]", "clip x", "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.signature) + " / " + c.names);
    if (*c.fault == '\0') {
      EXPECT_NO_THROW(Params(c.signature, c.names));
      continue;
    }
    try {
      Params(c.signature, c.names);
      ADD_FAILURE() << "accepted";
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
    }
  }
  const Params p("ci", "clip n");
  EXPECT_THROW((void)p["m"], std::logic_error);
  EXPECT_EQ(p.NameAt(1), "n");
  EXPECT_EQ(p.NameAt(2), "");
}

// A function registered with kSample reads what a script passes, whether by position or by
// name, and the repeated item as one array.
AVSValue ReadSample(AVSValue args, void*, IScriptEnvironment* env) {
  const Args<kSample> a(args);
  std::string s = std::to_string(a.Get<kSample["n"]>().AsInt()) + " " +
                  std::to_string(a.Get<kSample["x"]>().AsFloat(-1)) + " [";
  const AVSValue& list = a.Get<kSample["list"]>();
  for (int i = 0; i < list.ArraySize(); ++i) s += std::string(i ? "," : "") + list[i].AsString();
  s += "] ";
  s += a.Get<kSample["y"]>().Defined() ? (a.Get<kSample["y"]>().AsBool() ? "true" : "false") : "-";
  s += a.Get<kSample["clip"]>().IsClip() ? " clip" : " none";
  return env->SaveString(s.c_str());
}

TEST(Params, ArgumentsAreReadUnderTheirNames) {
  const struct {
    const char* call;
    const char* want;
  } cases[] = {
      {"Sample(c, 3)", "3 -1.000000 [] - clip"},
      {"Sample(c, 3, 2.5, \"a\", \"b\", y=true)", "3 2.500000 [a,b] true clip"},
      {"Sample(c, 4, y=false, x=1)", "4 1.000000 [] false clip"},
      {"c.Sample(5, 0.5, \"only\")", "5 0.500000 [only] - clip"},
  };
  for (const auto& c : cases) {
    Environment env;
    RegisterBuiltins(env);
    env.AddFunction("Sample", kSample.signature(), ReadSample, nullptr);
    const AVSValue v =
        RunScript(env, std::string("c = BlankClip(length=1)\nreturn ") + c.call, "sample.avs");
    EXPECT_STREQ(v.AsString(), c.want) << c.call;
  }
}

// Every function the host registers takes its signature from its Params, and no create function
// reads an argument by a bare position: a function added the old way turns this red.
TEST(Params, HostFunctionsRegisterTheirParamsAndReadNoBarePositions) {
  namespace fs = std::filesystem;
  const std::regex bare_position(R"(\bargs\s*\[\s*[0-9])");
  int registrations = 0;
  for (const auto& e : fs::recursive_directory_iterator(QV_SOURCE_DIR "/host")) {
    if (e.path().extension() != ".cpp" && e.path().extension() != ".h") continue;
    std::ifstream in(e.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string file = e.path().lexically_relative(QV_SOURCE_DIR).string();
    EXPECT_FALSE(std::regex_search(text, bare_position)) << file << " reads args[N]";
    for (size_t at = text.find("AddFunction("); at != std::string::npos;
         at = text.find("AddFunction(", at + 1)) {
      if (at == 0 || (text[at - 1] != '.' && text[at - 1] != '>')) continue;  // its definition
      // The second argument: from the first comma to the next.
      const size_t first = text.find(',', at), second = text.find(',', first + 1);
      const std::string signature = text.substr(first + 1, second - first - 1);
      ++registrations;
      EXPECT_NE(signature.find("ignature("), std::string::npos)
          << file << " registers a signature of its own: " << signature;
    }
  }
  EXPECT_GT(registrations, 50);
}

}  // namespace
}  // namespace qv::host
