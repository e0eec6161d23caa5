/*
 * Turns the program's arguments into an Options record with CLI11 and puts parsing mistakes into
 * the program's own words. The options are declared in groups, each bound to a field of the
 * record, so parsing writes straight into it and whatever a field held beforehand is its default.
 * The defaults of the user values must therefore be filled in before the options are declared. The
 * arguments are first scanned for an option name standing where a value belongs, and only then
 * given to CLI11. The caller gets either nothing, meaning go on, or the exit code to end with.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <initializer_list>
#include <regex>
#include <sstream>

namespace standin_render {
namespace {

// An option that takes one text value, as it appears in --help.
struct TextOption {
  const char* flags;
  // A pointer to a member lets the tables name a field without having an Options object at hand;
  // add_text_options joins it to the real one.
  std::string Options::*field;
  const char* type_name;
  const char* help;
  // Left off where the help text itself explains what happens without the option, as for --crop
  // and --plugin-path.
  bool show_default;
};

// CLI11 keeps a reference to each field, so the Options object must live until parsing is over.
// Values are stored as the text that was typed: a letter where a number belongs is not noticed at
// this stage. capture_default_str reads the field at once, so later changes to it would not show
// in --help.
void add_text_options(CLI::App& app, Options& opt, std::initializer_list<TextOption> options) {
  for (const TextOption& o : options) {
    CLI::Option* option = app.add_option(o.flags, opt.*o.field, o.help)->type_name(o.type_name);
    if (o.show_default) option->capture_default_str();
  }
}

std::string text_of(float value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The user values' defaults are those of the one UserValues type the host side shares.
void set_user_value_defaults(Options& opt) {
  const host_side::UserValues defaults;
  opt.alpha_mode = std::to_string(defaults.alpha_mode);
  opt.min_depth = text_of(defaults.min_depth);
  opt.max_depth = text_of(defaults.max_depth);
  // Joined in the R,G,B form that --bg-color takes, so the default and a typed value can be read
  // by the same code: 0, 0.5 and 1 become "0,0.5,1".
  opt.bg_color = text_of(defaults.background.r) + "," + text_of(defaults.background.g) + "," +
                 text_of(defaults.background.b);
}

// The options of the image.
void add_image_options(CLI::App& app, Options& opt) {
  add_text_options(
      app, opt,
      {{"-r,--resolution", &Options::resolution, "WxH", "Image size, WIDTHxHEIGHT", true},
       {"-b,--bucket-size", &Options::bucket_size, "N",
        "Edge length of the square buckets, pixels (1 to 4096)", true},
       {"-c,--crop", &Options::crop, "X0,Y0,X1,Y1",
        "Render only this window of the image: MINX,MINY,MAXX,MAXY, inclusive pixel bounds; the "
        "pictures then have the window's size",
        false},
       {"-t,--threads", &Options::threads, "N", "Render threads (0 to 1024); 0 uses all cores",
        true},
       {"--progressive", &Options::progressive, "N",
        "Render N passes of rising quality (1 to 16), opening and closing the driver for each, "
        "as a renderer's interactive mode does: the last pass is the full-quality render, the "
        "one before it one sample per pixel, each earlier one a sample per block of pixels "
        "twice as wide (up to 16)",
        true}});
}

// The options of where things are.
void add_place_options(CLI::App& app, Options& opt) {
  // Declared outside the table because its help is put together at run time, while the table holds
  // plain character pointers. No default is captured either, since it depends on the environment.
  app.add_option("-o,--output", opt.output,
                 "Folder the callbacks module writes the pictures to (created when missing; "
                 "passed to it as ORVEND_OUTPUT_DIR). Default: ORVEND_OUTPUT_DIR when it is set, "
                 "otherwise " +
                     std::string(kDefaultOutput))
      ->type_name("DIR");
  add_text_options(
      app, opt,
      {{"--plugin-path", &Options::plugin_path, "PATH",
        "Folders searched for renderer plug-ins, ':'-separated; the folders of "
        "ARNOLD_PLUGIN_PATH are searched after them. With neither, the build's plug-in folder",
        false},
       {"--python-path", &Options::python_path, "DIR",
        "Folder put first on Python's sys.path, where orvend_mtoa_callbacks is imported from. "
        "Without it, PYTHONPATH's folders; with neither, the source tree's python/. The set-up "
        "helper orvend_setup comes from there too, or else from the source tree's python/; the "
        "stand-in's arnold package is on the path after them",
        false},
       {"-n,--node-name", &Options::node_name, "NAME",
        "Name of the driver node; the pictures are named after it. With --nodes three, the "
        "nodes are NAME_RGBA, NAME_N and NAME_Z",
        true}});
  app.add_option("--manifest", opt.manifest,
                 "Once the render ends, write FILE: a JSON list of the files this render saved "
                 "(those the callbacks module lists in last_saved), each with its path, pass "
                 "(beauty, normals, depth, settings; null when its name does not say), size in "
                 "bytes and SHA-256, for a farm wrapper to check and collect. Written also when "
                 "the render failed; an empty list when the module saved nothing or keeps no "
                 "such list")
      ->type_name("FILE");
}

// The options of the driver nodes.
void add_node_options(CLI::App& app, Options& opt) {
  // The only option here whose value is checked during parsing. A wrong word raises a
  // ValidationError, which own_words turns into a sentence listing the choices.
  app.add_option("--nodes", opt.nodes,
                 "\"one\": one node takes the outputs RGBA, N and Z; \"three\": one node per "
                 "output, all rendered in one render")
      ->check(CLI::IsMember({"one", "three"}))
      ->capture_default_str();
  add_text_options(
      app, opt,
      {{"--alpha-mode", &Options::alpha_mode, "N",
        "User value \"alphaMode\" on the node: 0 gives RGB buffers, anything else RGBA", true},
       {"--min-depth", &Options::min_depth, "FLOAT",
        "User value \"minDepth\": depth shown black in the depth pass (a finite number)", true},
       {"--max-depth", &Options::max_depth, "FLOAT",
        "User value \"maxDepth\": depth shown white in the depth pass (a finite number)", true},
       {"--bg-color", &Options::bg_color, "R,G,B",
        "User value \"bgColor\", linear R,G,B: background the beauty is composited over (and "
        "the colour of pixels without a normal)",
        true}});
  // Each --set takes exactly one value, and repeated ones are gathered in order. Without
  // allow_extra_args(false) the list would also swallow the words after it; as it is, in "--set
  // a=1 b=2" the b=2 is left over and reported as a stray word.
  app.add_option("-s,--set", opt.sets,
                 "Set a parameter of the node, e.g. --set extension=tiff --set savePasses=false; "
                 "repeatable. saveOutputImage and savePasses are turned on unless set here")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false)
      ->take_all();
  add_text_options(app, opt,
                   {{"--frame", &Options::frame, "N",
                     "Declare the frame number on the render options, as a host does (user value "
                     "\"frame\", constant FLOAT): the reference module's {frame} in "
                     "ORVEND_OUTPUT_PATTERN",
                     false}});
}

// The flags that choose what the command does.
void add_flags(CLI::App& app, Options& opt) {
  // Flags take no value, so they need only a bool field and no type name or default. Parsing just
  // records them; --version too is a plain flag, because its answer needs the plug-ins loaded
  // first.
  const struct {
    const char* flags;
    bool Options::*field;
    const char* help;
  } flags[] = {
      {"--list-params", &Options::list_params,
       "List the node's parameters with their kinds, defaults and the values the other options "
       "give them, and exit"},
      {"-v,--verbose", &Options::verbose,
       "Also print the renderer's info lines (the driver's progress messages)"},
      {"--version", &Options::version,
       "Load the plug-ins of the search path and print the version of the orvend_disp plug-in "
       "that provides the driver, with its file and the callbacks module's file that Python "
       "would import; exit code 1 when no plug-in provides the driver"},
      {"--check", &Options::check,
       "Run the set-up helper's post-install check (orvend_setup.check_installation) in the "
       "embedded interpreter, with the plug-ins of the search path loaded, then name the "
       "plug-in and callbacks module files; exit code 0 when everything holds, 1 otherwise"}};
  for (const auto& flag : flags) app.add_flag(flag.flags, opt.*flag.field, flag.help);
}

// The option of the command line that `token` names (-b, --bucket-size, --bucket-size=8), or
// nullptr.
const CLI::Option* option_named(const CLI::App& app, const std::string& token) {
  // A plain word or a lone "-" cannot name an option.
  if (token.size() < 2 || token[0] != '-') return nullptr;
  // Only the long form is cut at "=": "--bucket-size=8" is looked up as "--bucket-size", while a
  // short token is looked up whole. A negative number such as "-5" matches no declared option and
  // so remains a value.
  const std::string name = token.rfind("--", 0) == 0 ? token.substr(0, token.find('=')) : token;
  return app.get_option_no_throw(name);
}

// An option that takes a value followed at once by another option (`-b -o DIR`): CLI11 would take
// the second option's name as the first one's value.
void refuse_option_as_value(const CLI::App& app, int argc, char** argv) {
  // Starts after the program's name and stops before the last argument, which has nothing behind
  // it; a value missing there is found by CLI11 itself.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string token = argv[i];
    // After "--" nothing is read as an option any more.
    if (token == "--") return;
    // A token with "=" brings its own value along, so whatever follows it is free to be an option.
    const CLI::Option* option =
        token.find('=') == std::string::npos ? option_named(app, token) : nullptr;
    // Flags need no value, so "-v -o DIR" is fine.
    if (option == nullptr || option->get_items_expected_min() == 0) continue;
    // Only names this program declares are refused. "--min-depth -5" passes, while "-b -o DIR"
    // stops with "-b needs a value (N) before -o".
    if (option_named(app, argv[i + 1]) != nullptr) {
      throw UsageError{token + " needs a value (" + option->get_type_name() + ") before " +
                       argv[i + 1]};
    }
    ++i;  // the value
  }
}

// CLI11's account of a mistake, in this program's words.
std::string own_words(const CLI::App& app, const CLI::ParseError& error) {
  // The kind of mistake is found by the exception's type, and the details are picked out of
  // CLI11's message by pattern. If a message does not fit its pattern, control falls through to
  // the last line, which quotes it as it is.
  const std::string what = error.what();
  std::smatch m;
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    const std::vector<std::string> extras = app.remaining();
    const std::string first = extras.empty() ? what : extras.front();
    // A dash followed by a digit is taken for a stray negative number and not for a misspelt
    // option, so "-5" gets the longer explanation below.
    if (first.size() > 1 && first[0] == '-' && option_named(app, first) == nullptr &&
        !(first[1] >= '0' && first[1] <= '9')) {
      return "unknown option " + first;
    }
    return "\"" + first +
           "\" is neither an option nor the value of one (each value follows its option, e.g. "
           "-o DIR; --set takes one NAME=VALUE each time)";
  }
  // Must come before the next test, whose looser pattern fits this message too and would report a
  // repeated option as one without a value. Given twice, --bucket-size yields "--bucket-size is
  // given 2 times; give it once".
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr &&
      std::regex_search(what, m,
                        std::regex("^(\\S+): At Most \\d+ required but received (\\d+)"))) {
    return m[1].str() + " is given " + m[2].str() + " times; give it once";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr &&
      std::regex_search(what, m, std::regex("^(\\S+):"))) {
    return m[1].str() + " needs a value";
  }
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr &&
      std::regex_search(what, m, std::regex("^(\\S+): (.*) not in \\{(.*)\\}$"))) {
    // Only the last comma is replaced, so "one,three" becomes "one or three", and "--nodes two" is
    // answered with: --nodes: expected one or three, not "two".
    std::string choices = m[3].str();
    const size_t comma = choices.rfind(',');
    if (comma != std::string::npos) choices.replace(comma, 1, " or ");
    return m[1].str() + ": expected " + choices + ", not \"" + m[2].str() + "\"";
  }
  return "the command line cannot be read (" + what + ")";
}

}  // namespace

std::optional<int> parse_command_line(int argc, char** argv, Options& opt) {
  CLI::App app{
      "Renders a built-in scene (spheres on a ground plate) through the \"styleTransfer\" driver "
      "of the orvend_disp plug-in, with an embedded Python interpreter that receives the buckets "
      "in the callbacks module orvend_mtoa_callbacks, as the host application would.",
      kProgram};
  // Has to precede the add_ calls, which copy the current field values into the help as defaults.
  set_user_value_defaults(opt);
  add_image_options(app, opt);
  add_place_options(app, opt);
  add_node_options(app, opt);
  add_flags(app, opt);
  app.footer(
      "Values for --set: integers, floats, booleans (true/false, on/off, yes/no, 1/0), strings, "
      "enumerations by value or index, rgb as R,G,B. An unknown name or a value of the wrong "
      "kind stops with exit code 2 before anything renders.\n"
      "Progress goes to stderr; a one-line summary goes to stdout. Exit code 0 on success, "
      "1 when the render or the plug-in loading logged errors or the callbacks module raised, "
      "2 for a usage error.\n"
      "The reference module names its files by ORVEND_OUTPUT_PATTERN (default "
      "\"{node}_{pass}.{ext}\"; fields {node} {pass} {ext} {frame}, e.g. "
      "\"{node}_{pass}.{frame:04d}.{ext}\").");
  try {
    // Run before the parse, because CLI11 would accept the misplaced option name as a value and
    // the mistake would surface later, if at all.
    refuse_option_as_value(app, argc, argv);
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help
    // CLI11 raises --help as an exception too. Success derives from ParseError, so it has to be
    // caught first, or asking for help would end as a usage error; exit prints the help and
    // returns 0.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", kProgram,
                 own_words(app, e).c_str());
    return kUsageError;
  }
  // No exit code means that opt is filled in and the program should carry on.
  return std::nullopt;
}

}  // namespace standin_render
