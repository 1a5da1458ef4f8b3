// The options of quadrivista, read with CLI11. Each option is defined once, with its help line,
// in DefineOptions; the --help text is made from those definitions.
#include "tools/command_line.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <utility>

#include "host/core/errors.h"
#include "host/media/containers.h"
#include "host/output/outputs.h"

namespace qv::tool {
namespace {

using qv::host::UsageError;

// Turns the text of a numeric option into a value within lo to hi, both included, or throws a
// UsageError naming the option. The whole text must be consumed: "12k" stops at the k and is
// refused, while strtoll itself skips leading blanks and takes a sign.
long long ParseNumber(const std::string& option, const std::string& text, long long lo,
                      long long hi) {
  // strtoll reports overflow through errno and does not clear it on success, so a value left by an
  // earlier call would make a good number look out of range.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE) {
    throw UsageError(option + " needs a whole number, not '" + text + "'");
  }
  // A negative number parses correctly and is stopped here, so "--crf -1" gets the message with
  // the limits, not the one about whole numbers.
  if (v < lo || v > hi) {
    throw UsageError(option + " must be between " + std::to_string(lo) + " and " +
                     std::to_string(hi) + ", not " + text);
  }
  return v;
}

// The options with their help, in the order and the groups that --help shows. Values are
// handed over as they are read, in command-line order, so the last of a repeated option wins
// and the first wrong value is the one reported.
class CommandLine {
 public:
  CommandLine()
      : app_("Runs a frame-server script (SCRIPT, or - for standard input) and writes its clip.",
             "quadrivista") {
    // CLI11 defines its own -h,--help by default. It has to be removed before
    // DefineInformationOptions adds that name, since CLI11 refuses a name defined twice.
    app_.set_help_flag();  // -h/--help is an option like the others
    // Arguments that match no option are kept instead of failing the parse; Parse fetches them
    // with remaining() and hands them to TakeOperands.
    app_.allow_extras();   // the script, and unknown options reported in our words
  }

  // Options defined from here on are shown under this heading; note is printed below them.
  void Group(const std::string& name, const std::string& note = "") {
    // The heading stays in force until the next call, and Value, Number and Flag copy it into each
    // option they define. An empty name would hide the options, as Help skips those without a
    // group.
    group_ = name;
    if (!note.empty()) notes_[name] = note;
  }

  // An option with a value. help may continue on further lines after '\n'.
  void Value(const std::string& names, const std::string& value_name, const std::string& help,
             std::function<void(const std::string&)> set) {
    // trigger_on_parse runs set as soon as the value is read instead of after the whole parse. The
    // order promised for the class rests on it, and so do options that add to a list at each use.
    app_.add_option_function<std::string>(names, std::move(set), help)
        ->type_name(value_name)
        ->group(group_)
        ->trigger_on_parse();
  }

  // An option with a whole number from lo to hi.
  void Number(const std::string& name, const std::string& help, long long lo, long long hi,
              std::function<void(long long)> set) {
    // The lambda copies name, lo, hi and set, because it runs during the parse, long after the
    // arguments of this call are gone.
    Value(name, "N", help,
          [name, lo, hi, set](const std::string& text) { set(ParseNumber(name, text, lo, hi)); });
  }

  // A switch without a value; set runs each time it is given. disable_flag_override makes CLI11
  // reject a form such as "--info=false", and Translate words that error.
  void Flag(const std::string& names, const std::string& help, std::function<void()> set) {
    app_.add_flag_callback(names, std::move(set), help)
        ->group(group_)
        ->disable_flag_override()
        ->trigger_on_parse();
  }

  // An option this build cannot serve: accepted by name, refused with the reason, not shown.
  void NeedsFfmpeg(const std::string& name) {
    // The option is defined with a value, like the real one, so that the name is recognised and
    // the reason can be given. The empty group keeps it out of Help.
    app_.add_option_function<std::string>(
            name,
            [name](const std::string&) {
              throw UsageError(name + " needs FFmpeg, and this build of quadrivista has no FFmpeg");
            })
        ->group("");
  }

  // The preview's options in a build without it: refused with the reason, not shown.
  void NeedsServe(const std::string& name) {
    const std::string why = name + " needs libmicrohttpd, and this build of quadrivista has none";
    // --serve stands alone while the other preview options are followed by a value, so each
    // refusal is defined in the same shape as the real option.
    if (name == "--serve") {
      app_.add_flag_callback(name, [why] { throw UsageError(why); })->group("");
    } else {
      app_.add_option_function<std::string>(name,
                                            [why](const std::string&) { throw UsageError(why); })
          ->group("");
    }
  }

  Options Parse(int argc, char** argv);
  std::string Help() const;
  Options& options() { return options_; }

 private:
  CLI::App app_;
  std::string group_;
  std::map<std::string, std::string> notes_;
  // The callbacks made by the Define functions hold references to this member, so they are valid
  // just as long as this object. Parse returns a copy, which may outlive it.
  Options options_;
};

// The options, one function per heading of --help, in its order. A new option goes into the
// function of its heading, and its field into Options.
void DefineOutputOptions(CommandLine& c, Options& o) {
#ifdef QV_HAVE_FFMPEG
  const bool ffmpeg = true;
#else
  const bool ffmpeg = false;
#endif
  c.Group("Output", "Without an output the frames are requested and dropped, for timing.");
  c.Value("-o,--output", "PATH", "write the frames to PATH (- is standard output)",
          [&o](const std::string& v) {
            // An empty output path means "no -o" in the rest of the program, so accepting one here
            // would quietly drop the frames instead of writing them.
            if (v.empty()) throw UsageError("-o/--output needs a path");
            o.output = v;
          });
  c.Value("--format", "FORMAT",
          qv::host::FrameFormatHelp() + "\n" + qv::host::ContainerExtensions() +
              " are encoded\n(H.264 and AAC; VP9 and Opus in .webm; MPEG-2 and MP2 in .mpg)",
          [&o](const std::string& v) {
            // The name is checked as it is read because FormatOf looks it up again later and takes
            // a null result to mean encoded output. An unknown name let through would be mistaken
            // for that.
            if (!qv::host::FrameFormatNamed(v)) {
              throw UsageError("--format must be " + qv::host::FrameFormatNames() + ", not '" + v +
                               "'");
            }
            o.format = v;
          });
  c.Value("--audio", "PATH", "write the audio as a WAVE file in the clip's sample format",
          [&o](const std::string& v) {
            if (v.empty()) throw UsageError("--audio needs a path");
            o.audio = v;
          });
  // -y and -n set separate fields, not one shared value, so that CheckTogether can see that both
  // were given, whichever came last.
  c.Flag("-y,--overwrite", "replace output files that exist", [&o] { o.overwrite = true; });
  c.Flag("-n,--no-overwrite", "never replace an output file: stop if one exists",
         [&o] { o.no_overwrite = true; });
  c.Number("--audio-chunk", "request audio N samples at a time (default 65536)", 1, 1 << 24,
           [&o](long long v) { o.audio_chunk = v; });
  // A plain bool instead of a second #ifdef keeps both branches compiled in either build. The list
  // in the else branch must name the same options as this one, or a build without FFmpeg calls the
  // one left out unknown.
  if (ffmpeg) {
    c.Number("--crf", "quality of encoded output, lower is better (default 20)", 0, 51,
             [&o](long long v) { o.crf = int(v); });
    c.Value("--preset", "NAME", "encoder speed preset (default medium)",
            [&o](const std::string& v) { o.preset = v; });
    c.Value("--vcodec", "NAME",
            "video encoder of encoded output (libx264, libx265,\nlibvpx-vp9, mpeg2video, ...)",
            [&o](const std::string& v) { o.vcodec = v; });
    c.Value("--acodec", "NAME",
            "audio encoder of encoded output (aac, libopus, mp2,\nlibmp3lame, flac, ...)",
            [&o](const std::string& v) { o.acodec = v; });
    c.Value("--png", "PATTERN", "one PNG per frame, PATTERN with one %d (\"frame%05d.png\")",
            [&o](const std::string& v) { o.png = v; });
    c.Value("--sheet", "FILE", "a contact sheet of every Nth frame",
            [&o](const std::string& v) { o.sheet = v; });
    // The lower limit matters: the sheet's frames are picked by a remainder of this number, which
    // would divide by zero at 0. The upper limit lets int(v) keep the value.
    c.Number("--every", "frames between the pictures of the sheet (default 25)", 1, INT_MAX,
             [&o](long long v) { o.every = int(v); });
  } else {
    for (const char* name :
         {"--crf", "--preset", "--vcodec", "--acodec", "--png", "--sheet", "--every"}) {
      c.NeedsFfmpeg(name);
    }
  }
}

void DefineRenderOptions(CommandLine& c, Options& o) {
  c.Group("Range and rendering");
  c.Number("--start", "first frame (default 0)", 0, INT_MAX,
           [&o](long long v) { o.start = int(v); });
  c.Number("--end", "last frame, included (default the clip's last)", 0, INT_MAX,
           [&o](long long v) { o.end = int(v); });
  // The range starts at 1 because 0 in Options::threads stands for an option not given, which
  // means every core.
  c.Number("--threads",
           "cores the command may use: frames made at once, and the threads\n"
           "of decoders, encoders and conversions (default: every core)",
           1, 1024,
           [&o](long long v) { o.threads = int(v); });
  // The upper limit is 2^30 MiB. Run shifts the value left by 20 to get bytes, which gives 2^50 at
  // most and stays well inside int64_t.
  c.Number("--memory",
           "memory the frames, the sources' decoded pictures and decoders\nmay take, in MiB (default: a quarter of the machine's memory)", 16,
           int64_t(1) << 30, [&o](long long v) { o.memory_mb = v; });
  // The field is optional with three states: these two flags set it, the last one given winning,
  // and left unset it follows whether stderr is a terminal.
  c.Flag("--progress", "show progress on stderr (default when stderr is a terminal)",
         [&o] { o.progress = true; });
  c.Flag("--no-progress", "do not show progress", [&o] { o.progress = false; });
}

void DefinePreviewOptions(CommandLine& c, Options& o) {
#ifdef QV_HAVE_SERVE
  c.Group("Preview");
  c.Flag("--serve",
         "show the script's frames in a web browser, running it again\n"
         "whenever its file changes; prints the address to open",
         [&o] { o.serve = true; });
  c.Number("--port", "the port --serve listens on (default 8765; 0 picks a free one)", 0, 65535,
           [&o](long long v) {
             o.port = int(v);
             // Recorded apart from the number, so that CheckTogether can refuse "--port 8765"
             // without --serve although it equals the default.
             o.port_given = true;
           });
  c.Value("--address", "ADDR",
          "the address --serve listens on (default 127.0.0.1, this machine\n"
          "only; another interface's address lets other machines see it)",
          [&o](const std::string& v) {
            o.address = v;
            o.address_given = true;
          });
  // The value name is left empty, so the help text itself opens with HOST.
  c.Value("--allow-host", "",
          "HOST: a name --serve answers to besides its address, such as\n"
          "the machine's (may repeat; loopback names always are)",
          [&o](const std::string& v) { o.allow_hosts.push_back(v); });
#else
  for (const char* name : {"--serve", "--port", "--address", "--allow-host"}) c.NeedsServe(name);
  (void)o;
#endif
}

void DefineInformationOptions(CommandLine& c, Options& o) {
  c.Group("Information");
  c.Flag("--info", "print the clip's properties and exit", [&o] { o.info = true; });
  c.Flag("--parity", "print the field parity of each frame of the range and exit",
         [&o] { o.parity = true; });
  c.Flag("--functions", "list the functions the plugins register and exit",
         [&o] { o.functions = true; });
  // Naming a plugin replaces the default one and does not add to it: LoadPlugins falls back to the
  // default only when this list is empty.
  c.Value("--plugin", "PATH",
          "load this plugin (may repeat; default: the Quadrivista\nlibrary beside this program)",
          [&o](const std::string& v) { o.plugins.push_back(v); });
  c.Flag("--version", "print the version and exit", [&o] { o.version = true; });
  c.Flag("-h,--help", "print this help and exit", [&o] { o.help = true; });
}

void DefineOptions(CommandLine& c) {
  DefineOutputOptions(c, c.options());
  DefineRenderOptions(c, c.options());
  DefinePreviewOptions(c, c.options());
  DefineInformationOptions(c, c.options());
}

// What the options ask for together, checked once all are read.
void CheckTogether(const Options& o) {
  // These three need no script, and they skip the checks below too, so "--help --format y4m" still
  // prints the help.
  if (o.help || o.version || o.functions) return;
  if (!o.have_script) throw UsageError("no script given");
  if (!o.format.empty() && o.output.empty()) throw UsageError("--format applies to -o/--output");
  if (o.overwrite && o.no_overwrite) throw UsageError("-y and -n cannot be given together");
  if (o.output == "-" && o.audio == "-") {
    throw UsageError("-o - and --audio - cannot both write to standard output");
  }
  if ((o.port_given || o.address_given || !o.allow_hosts.empty()) && !o.serve) {
    throw UsageError(std::string(o.port_given      ? "--port"
                                 : o.address_given ? "--address"
                                                   : "--allow-host") +
                     " applies to --serve");
  }
  if (o.serve) {
    if (o.script == "-")
      throw UsageError("--serve needs a script file, to run it again as it changes");
    // Names the first conflicting option in this order. start and end are optionals tested for
    // presence, so "--start 0" counts as given.
    const char* other = !o.output.empty()  ? "-o/--output"
                        : !o.audio.empty() ? "--audio"
                        : !o.png.empty()   ? "--png"
                        : !o.sheet.empty() ? "--sheet"
                        : o.info           ? "--info"
                        : o.parity         ? "--parity"
                        : o.start || o.end ? "--start/--end"
                                           : nullptr;
    if (other)
      throw UsageError(std::string("--serve shows the script in a browser and takes no ") + other);
  }
  // Equal numbers are fine and mean one frame. Limits against the clip's length have to wait until
  // the script has run; RangeOf checks them.
  if (o.start && o.end && *o.start > *o.end) {
    throw UsageError("--start " + std::to_string(*o.start) + " is after --end " +
                     std::to_string(*o.end));
  }
}

// A CLI11 complaint in the command's own words. A value is missing only after the last
// argument, so that argument names the option as it was typed.
UsageError Translate(const CLI::ParseError& e, int argc, char** argv) {
  // The override error is recognised by its text, and before the type test below, because CLI11
  // raises it as an ArgumentMismatch too. For "--info=false" the text before the match is "info".
  const std::string what = e.what();
  const std::string override_text = " was given a disallowed flag override";
  const size_t at = what.find(override_text);
  if (at != std::string::npos) return UsageError("--" + what.substr(0, at) + " takes no value");
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && argc > 1) {
    const std::string arg = argv[argc - 1];
    return UsageError(arg.substr(0, arg.find('=')) + " needs a value");
  }
  return UsageError(what);
}

// The arguments that are not options, with the options CLI11 does not know, in command-line
// order: the first "--" ends the options, and one script may be given.
void TakeOperands(const std::vector<std::string>& rest, Options& o) {
  bool options_done = false;
  for (const std::string& arg : rest) {
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      // Cuts the argument down to the option's name for the message: "--foo=1" gives "--foo", and
      // "-x5" gives "-x". A lone "-" never gets here, as the size test lets it through as the
      // script.
      const std::string name = arg[1] == '-' ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
      throw UsageError("unknown option '" + name + "'");
    } else if (o.have_script) {
      throw UsageError("only one script can be given ('" + o.script + "' and '" + arg + "')");
    } else {
      o.script = arg;
      o.have_script = true;
    }
  }
}

// Only CLI11's own errors are translated; a UsageError thrown by a callback passes straight
// through. Operands are taken after the parse, so a wrong option value is reported before an
// unknown option, and the combined checks come last, once have_script is settled.
Options CommandLine::Parse(int argc, char** argv) {
  try {
    app_.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    throw Translate(e, argc, argv);
  }
  TakeOperands(app_.remaining(), options_);
  CheckTogether(options_);
  return options_;
}

// One line per option: names and value in a column of 22, the help beside it.
std::string HelpRow(const CLI::Option& option) {
  // Four blanks stand in for a missing short name, so the long names line up. A shown option must
  // have a long name, since the first one is read without a check.
  std::string left = option.get_snames().empty() ? "    " : "-" + option.get_snames()[0] + ", ";
  left += "--" + option.get_lnames()[0];
  if (!option.get_type_name().empty()) left += " " + option.get_type_name();
  const std::string indent(24, ' ');
  // Two blanks and a column of 22 put the help at column 24, the width of indent. "    --crf N" is
  // 11 characters and gets 11 blanks; a left side of 22 or more gets one blank and pushes its
  // first line right.
  std::string row = "  " + left + std::string(left.size() < 22 ? 22 - left.size() : 1, ' ');
  const std::string& help = option.get_description();
  for (size_t from = 0;;) {
    const size_t eol = help.find('\n', from);
    // On the last line eol is npos and the count is huge, which substr cuts to what remains.
    row += help.substr(from, eol - from) + "\n";
    if (eol == std::string::npos) break;
    row += indent;
    from = eol + 1;
  }
  return row;
}

// Walks the options in the order they were defined and prints a heading whenever the group
// changes, so options of one group must be defined together or their heading appears twice.
std::string CommandLine::Help() const {
  std::string text = "Usage: quadrivista [OPTIONS] SCRIPT\n" + app_.get_description() + "\n";
  std::vector<std::string> groups;
  for (const CLI::Option* option : app_.get_options()) {
    const std::string& group = option->get_group();
    if (group.empty()) continue;
    if (groups.empty() || groups.back() != group) {
      // A group's note is printed when the next group starts; the last group has no successor, so
      // the same step is repeated after the loop.
      if (!groups.empty() && notes_.count(groups.back()))
        text += "  " + notes_.at(groups.back()) + "\n";
      groups.push_back(group);
      text += "\n" + group + ":\n";
    }
    text += HelpRow(*option);
  }
  if (!groups.empty() && notes_.count(groups.back()))
    text += "  " + notes_.at(groups.back()) + "\n";
  text +=
      "\n"
      "Exit status: 0 done, 1 script or filter error, 2 wrong command line, 3 a file could not\n"
      "be read or written.\n";
  return text;
}

}  // namespace

Options ParseCommandLine(int argc, char** argv) {
  CommandLine c;
  DefineOptions(c);
  return c.Parse(argc, argv);
}

// Builds the definitions afresh and parses nothing, so the text does not depend on the arguments
// given.
std::string HelpText() {
  CommandLine c;
  DefineOptions(c);
  return c.Help();
}

}  // namespace qv::tool
