// The documentation against the command: every function `quadrivista --functions` lists, and
// every argument it takes by name, is written in docs/; every argument of the four filters is
// written in docs/filters.md, in the filter's own section; and the pictures of filters.md are
// what their script makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/core/signature.h"
#include "testing/command.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A part of a document under one heading, and the names written in code spans there.
struct Section {
  std::string file;     // "docs/functions.md"
  std::string heading;  // the heading's text, "" before the first
  int level = 0;        // its number of #
  std::set<std::string> names;
};

// The identifiers in the `code spans` of a line; in_code carries a span that goes on from
// one line of a paragraph to the next.
void AddCodeNames(const std::string& line, std::set<std::string>* names, bool* in_code) {
  std::string word;
  auto flush = [&] {
    if (!word.empty() && !std::isdigit(static_cast<unsigned char>(word[0]))) names->insert(word);
    word.clear();
  };
  for (const char c : line) {
    if (c == '`') {
      flush();
      *in_code = !*in_code;
    } else if (*in_code && (std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
      word += c;
    } else {
      flush();
    }
  }
  flush();
}

std::vector<Section> ReadSections(const std::string& relative) {
  std::ifstream in(std::string(QV_SOURCE_DIR "/") + relative);
  EXPECT_TRUE(in) << relative << " cannot be read";
  std::vector<Section> sections{{relative, "", 0, {}}};
  std::string line;
  bool fence = false, in_code = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      fence = !fence;
      continue;
    }
    // A paragraph or a table row ends a code span left open.
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '|') in_code = false;
    if (fence) {  // inside a fenced block a whole line is code
      bool code = true;
      AddCodeNames(line, &sections.back().names, &code);
      continue;
    }
    if (line.rfind("#", 0) == 0) {
      in_code = false;
      const size_t level = line.find_first_not_of('#');
      const size_t text = line.find_first_not_of("# ");
      sections.push_back({relative,
                          text == std::string::npos ? "" : line.substr(text),
                          int(level == std::string::npos ? line.size() : level),
                          {}});
      bool code = true;  // a heading's names count as written in code
      AddCodeNames(line, &sections.back().names, &code);
      continue;
    }
    AddCodeNames(line, &sections.back().names, &in_code);
  }
  return sections;
}

std::vector<Section> AllDocs() {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(QV_SOURCE_DIR "/docs")) {
    if (e.path().extension() == ".md") files.push_back("docs/" + e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<Section> all;
  for (const std::string& f : files) {
    for (Section& s : ReadSections(f)) all.push_back(std::move(s));
  }
  return all;
}

struct Listed {
  std::string name, params;
  bool plugin = false;
};

// The functions of `quadrivista --functions`: a plugin's description line, its functions
// ("Name params"), then "Built in" and the host's ("Name params  Name(readable)").
std::vector<Listed> ListedFunctions() {
  const test::CommandRun run = test::RunQuadrivista({"--functions"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<Listed> out;
  std::istringstream lines(run.out);
  std::string line;
  bool built_in = false, description = true;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line == "Built in") {
      built_in = true;
      continue;
    }
    if (!built_in && description) {  // the plugin's description
      description = false;
      continue;
    }
    Listed f;
    f.plugin = !built_in;
    const size_t blank = line.find(' ');
    f.name = line.substr(0, blank);
    if (blank != std::string::npos) {
      const size_t end = line.find("  ", blank + 1);
      f.params =
          line.substr(blank + 1, end == std::string::npos ? std::string::npos : end - blank - 1);
    }
    out.push_back(f);
  }
  return out;
}

std::vector<std::string> NamedArguments(const Listed& f) {
  std::vector<host::ParamItem> items;
  std::string error;
  EXPECT_TRUE(host::ParseSignature(f.params, &items, &error)) << f.name << ": " << error;
  std::vector<std::string> names;
  for (const host::ParamItem& item : items) {
    if (!item.name.empty()) names.push_back(item.name);
  }
  return names;
}

std::string Where(const Section& s) {
  return s.file + (s.heading.empty() ? "" : " \"" + s.heading + "\"");
}

TEST(Docs, EveryListedFunctionIsDescribedWithEveryNamedArgument) {
  const std::vector<Listed> listed = ListedFunctions();
  ASSERT_FALSE(listed.empty());
  // What the host and the FFmpeg module give, and the four filters: the list is complete.
  std::set<std::string> names;
  for (const Listed& f : listed) names.insert(f.name);
  std::vector<std::string> expected = {"Album",     "MAlbum", "PopUp", "AlbumPop",
                                       "BlankClip", "Crop",   "Import"};
  if (fs::exists(QV_BUILD_DIR "/libquadrivista-media.so")) {  // built with FFmpeg
    for (const char* media :
         {"FFmpegSource", "ImageSource", "ConvertToYV12", "ResampleAudio", "SSRC"}) {
      expected.push_back(media);
    }
  }
  for (const std::string& name : expected) {
    EXPECT_TRUE(names.count(name)) << "quadrivista --functions does not list " << name;
  }

  const std::vector<Section> docs = AllDocs();
  for (const Listed& f : listed) {
    std::vector<const Section*> naming;
    for (const Section& s : docs) {
      if (s.names.count(f.name)) naming.push_back(&s);
    }
    if (naming.empty()) {
      ADD_FAILURE() << f.name << " (listed by quadrivista --functions) is described nowhere in "
                    << "docs/: write `" << f.name << "` where its arguments are described";
      continue;
    }
    for (const std::string& arg : NamedArguments(f)) {
      const bool found = std::any_of(naming.begin(), naming.end(),
                                     [&](const Section* s) { return s->names.count(arg) > 0; });
      if (found) continue;
      std::string sections;
      for (const Section* s : naming) sections += (sections.empty() ? "" : ", ") + Where(*s);
      ADD_FAILURE() << "argument '" << arg << "' of " << f.name
                    << " is described nowhere in docs/: write `" << arg
                    << "` in a section that names `" << f.name << "` (" << sections << ")";
    }
  }
}

// The filters' arguments by position, as their users know them, besides the named ones.
TEST(Docs, EveryArgumentOfTheFourFiltersIsInItsSectionOfFiltersMd) {
  const std::map<std::string, std::vector<std::string>> positional = {
      {"Album", {"base", "albumclip"}},
      {"MAlbum", {"base", "albumclip"}},
      {"PopUp", {"base", "popclip", "PopAtFrame", "endframe", "PopInFrame", "zframes"}},
      {"AlbumPop", {"base", "thumbnails", "mode", "clips", "frames"}},
  };
  const std::vector<Section> filters = ReadSections("docs/filters.md");
  const std::vector<Listed> listed = ListedFunctions();
  for (const auto& entry : positional) {
    const std::string& filter = entry.first;  // a plain name: lambdas take it in every compiler
    const auto f = std::find_if(listed.begin(), listed.end(),
                                [&](const Listed& l) { return l.plugin && l.name == filter; });
    ASSERT_NE(f, listed.end()) << filter << " is not listed by quadrivista --functions";
    // The filter's section: the "## Filter(...)" heading and what follows it down to the
    // next heading of its level.
    std::set<std::string> names;
    bool inside = false;
    for (const Section& s : filters) {
      if (s.level <= 2) inside = s.level == 2 && s.heading.rfind(filter + "(", 0) == 0;
      if (inside) names.insert(s.names.begin(), s.names.end());
    }
    ASSERT_FALSE(names.empty()) << "docs/filters.md has no section headed \"## " << filter
                                << "(...)\"";
    std::vector<std::string> args = entry.second;
    for (const std::string& a : NamedArguments(*f)) args.push_back(a);
    for (const std::string& a : args) {
      EXPECT_TRUE(names.count(a)) << "argument '" << a << "' of " << filter
                                  << " is not described in its section of docs/filters.md";
    }
  }
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The pictures of docs/filters.md are what docs/make-filter-pictures.sh makes with the command
// as it is, and filters.md shows each of them.
TEST(Docs, FilterPicturesAreWhatTheirScriptMakes) {
  test::TempDir dir;
  const test::CommandRun run = test::RunProgram(
      "bash",
      {QV_SOURCE_DIR "/docs/make-filter-pictures.sh", QV_BUILD_DIR "/quadrivista", dir.path()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
  const std::string filters = FileBytes(QV_SOURCE_DIR "/docs/filters.md");
  for (const std::string name :
       {"filters-tiles.png", "filters-feather.png", "filters-popup.png", "filters-albumpop.png"}) {
    const std::string made = FileBytes(dir / name);
    EXPECT_GT(made.size(), 1000u) << name;
    EXPECT_TRUE(made == FileBytes(QV_SOURCE_DIR "/docs/" + name))
        << "docs/" << name << " is not what docs/make-filter-pictures.sh makes: run it again";
    EXPECT_NE(filters.find("](" + name + ")"), std::string::npos)
        << "docs/filters.md does not show " << name;
  }
}

// Every message docs/filters.md quotes for a filter is the plugin's own text, blanks and all:
// one of the plugin's message texts, with the filter's name or a number where it has %s or %d.
TEST(Docs, TheFiltersMessagesAreQuotedAsThePluginWordsThem) {
  const std::string plugin = FileBytes(QV_BUILD_DIR "/libQuadrivista.so");
  ASSERT_FALSE(plugin.empty());
  std::vector<std::string> texts;  // the plugin's runs of printable bytes
  std::string run;
  for (const char c : plugin) {
    if (c >= 32 && c < 127) {
      run += c;
      continue;
    }
    if (run.size() >= 8) texts.push_back(run);
    run.clear();
  }
  const std::string filters = FileBytes(QV_SOURCE_DIR "/docs/filters.md");
  const std::regex quoted("\"((Album|MAlbum|PopUp|AlbumPop)[:][^\"]*)\"");
  int checked = 0;
  for (auto it = std::sregex_iterator(filters.begin(), filters.end(), quoted);
       it != std::sregex_iterator(); ++it) {
    std::string message = (*it)[1];  // a line break in a paragraph reads as a blank
    std::replace(message.begin(), message.end(), '\n', ' ');
    const std::string name = (*it)[2];
    // The message as a pattern: its name, or %s; each number, or %d; the rest as it stands.
    std::string pattern = "(" + name + "|%s)";
    for (size_t i = name.size(); i < message.size();) {
      if (std::isdigit(static_cast<unsigned char>(message[i]))) {
        pattern += "(\\d+|%d)";
        while (i < message.size() && std::isdigit(static_cast<unsigned char>(message[i]))) ++i;
        continue;
      }
      if (std::strchr("\\^$.|?*+()[]{}", message[i])) pattern += '\\';
      pattern += message[i++];
    }
    const std::regex text(pattern);
    const bool found = std::any_of(texts.begin(), texts.end(),
                                   [&](const std::string& t) { return std::regex_match(t, text); });
    EXPECT_TRUE(found) << "docs/filters.md quotes \"" << message
                       << "\", which is none of the plugin's messages";
    ++checked;
  }
  EXPECT_GE(checked, 40);  // the refusal tables' messages at least
}

}  // namespace
}  // namespace qv
