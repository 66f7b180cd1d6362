// The shell's own commands and the built-in "plugin:" commands: events,
// dialogs, the opener, app facts, paths, window queries and the key-value stores.
#include <filesystem>
#include <regex>

#include "app/context.hpp"
#include "app/shell.hpp"
#include "command/caller_guard.hpp"
#include "command/table.hpp"
#include "core/folders.hpp"
#include "core/kv_store.hpp"
#include "platform/web_link.hpp"

namespace buildloft::app {

using command::Answer, command::BlockingPool, command::Context, command::Table;
namespace arg = command::arg;

// The handlers here and in register_builtins that answer from the context capture it by reference,
// so the AppContext must outlive the table.
void register_shell_commands(Table& t, const AppContext& context) {
  t.quick<>("platform", {}, [](Context&) -> Answer { return "linux"; });
  t.quick<>("app_version", {}, [&context](Context&) -> Answer { return context.version; });
  // A terminal's selection, or its copy, offered to other programs by the shell.
  t.quick<arg::Text, arg::Text>("offer_selection", {"which", "text"},
                                [](Context& ctx, std::string which, std::string text) -> Answer {
                                  // The caller is checked first, so a refused window learns
                                  // nothing about its arguments and no text reaches the shell.
                                  if (auto ok = command::ensure_main_window_caller(ctx.caller); !ok) return fail(ok.error());
                                  // After this test just two names are left, which lets the choice
                                  // below treat whatever is not "primary" as the clipboard. The
                                  // comparison is exact: "Primary" is refused.
                                  if (which != "primary" && which != "clipboard")
                                    return fail("unknown selection `" + which + "`");
                                  const auto selection =
                                      which == "primary" ? platform::Selection::Primary : platform::Selection::Clipboard;
                                  // The text is moved into the shell, so `text` must not be read
                                  // after this call.
                                  if (auto offered = ctx.host.shell.offer_selection(selection, std::move(text)); !offered)
                                    return fail(offered.error());
                                  return nullptr;
                                });
}

namespace {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// Listen and unlisten both take their name from here, so a name that can be listened to can also
// be dropped.
Result<std::string> event_name(const json& args) {
  auto name = command::argument<arg::Text>(args, "plugin:event|listen", "event");
  if (!name) return name;
  if (!valid_event_name(*name))
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  return name;
}

// Where the picker opens: the page's folder, or the nearest folder above it
// that exists, else the home folder (never an empty "Recent" list).
std::optional<std::string> picker_start(const std::optional<std::string>& asked) {
  // A path with a NUL inside would be cut short at that byte by the system calls, and a different
  // folder would be tested. Such a path is passed over and the home folder is used.
  if (asked && !asked->empty() && asked->find('\0') == std::string::npos) {
    std::error_code ec;
    // Climbs one level at a time: with "/home/u/gone/deep" asked and only "/home/u" present, it
    // tries three paths and returns "/home/u". A relative path does not enter the loop, since its
    // parents would depend on the working directory.
    for (std::filesystem::path p = std::filesystem::path(*asked).lexically_normal(); p.is_absolute();
         p = p.parent_path()) {
      // The error_code form reports trouble without throwing, so a folder that can't be examined
      // counts as missing and the climb goes on. A path to a file ends at the folder holding it.
      if (std::filesystem::is_directory(p, ec)) return p.string();
      // The parent of "/" is "/" again, so without this stop the loop would not end.
      if (p == p.root_path()) break;
    }
  }
  if (auto home = folders::home()) return home->string();
  return std::nullopt;
}

Result<std::uint64_t> whole(const json& args, std::string_view command, std::string_view key) {
  return command::argument<arg::Whole>(args, command, key);
}

Result<std::string> text(const json& args, std::string_view command, std::string_view key) {
  return command::argument<arg::Text>(args, command, key);
}

using Path = std::filesystem::path;

// Builds the body of a command that takes one `path`: f sees only a path that was read and holds
// no NUL, and need not check either. The command name and f are captured by value because the body
// runs after this function has returned.
template <class F>
Table::Body path_query(std::string command, F f) {
  return [command, f](Context&, const json& args, bool) -> Answer {
    auto p = text(args, command, "path");
    if (!p) return fail(p.error());
    if (p->find('\0') != std::string::npos) return fail("path holds a NUL byte");
    return f(Path(*p));
  };
}

// One body serves every window query, since the query's name is captured and handed to the shell.
// The caller's own window is asked unless the page names another in `label`; a label that is not a
// string is ignored.
Table::Body window_query(std::string query) {
  return [query](Context& ctx, const json& args, bool) -> Answer {
    std::string label = ctx.caller.label;
    // On a const json, operator[] with a missing key is undefined, so contains must come first.
    if (args.is_object() && args.contains("label") && args["label"].is_string()) label = args["label"];
    return ctx.host.shell.window_query(label, query);
  };
}

// The one set of stores for the process, built at the first call and kept until exit. The folder
// comes from a function, which gives nothing when there is no application data folder.
KeyValueStores& stores() {
  static KeyValueStores instance([]() -> std::optional<std::filesystem::path> {
    auto dir = folders::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "stores";
  });
  return instance;
}

// A store command: reads `rid` (and `key` when asked for), then runs f.
template <class F>
Table::Body store_command(std::string command, bool with_key, F f) {
  // Arguments are checked before f runs, so a bad `rid` or `key` leaves the store untouched.
  // Without with_key, f gets an empty key that it must ignore; args is passed on for commands that
  // read more, as set does.
  return [command, with_key, f](Context&, const json& args, bool) -> Answer {
    auto rid = whole(args, command, "rid");
    if (!rid) return fail(rid.error());
    std::string key;
    if (with_key) {
      auto k = text(args, command, "key");
      if (!k) return fail(k.error());
      key = *k;
    }
    return f(*rid, key, args);
  };
}

template <class T>
Answer as_answer(Result<T> r) {
  if (!r) return fail(r.error());
  return json(*r);
}

// Success here carries no value, so it becomes null; a failure keeps its error text, as in the
// template above.
Answer as_answer(Status r) {
  if (!r) return fail(r.error());
  return nullptr;
}

// Load and get_store take a `path`; the other store commands go through store_command and take a
// `rid`.
void register_store(Table& d) {
  d.builtin("plugin:store|load", [](Context&, const json& args, bool) -> Answer {
    auto path = text(args, "plugin:store|load", "path");
    if (!path) return fail(path.error());
    return as_answer(stores().load(*path));
  });
  d.builtin("plugin:store|get_store", [](Context&, const json& args, bool) -> Answer {
    auto path = text(args, "plugin:store|get_store", "path");
    if (!path) return fail(path.error());
    auto id = stores().find(*path);
    // A store that is not found is answered with null and is not an error, so the page can tell it
    // from a bad argument.
    return id ? json(*id) : json(nullptr);
  });
  // The lambdas below keep this reference after the function returns. That holds because it refers
  // to the static object in stores(), not to a local one.
  auto& s = stores();
  d.builtin("plugin:store|get", store_command("plugin:store|get", true, [&s](auto rid, auto& key, auto&) {
              return as_answer(s.get(rid, key));
            }));
  d.builtin("plugin:store|set", store_command("plugin:store|set", true, [&s](auto rid, auto& key, const json& args) {
              // A call without `value` sets the key to null.
              return as_answer(s.set(rid, key, args.value("value", json())));
            }));
  d.builtin("plugin:store|has", store_command("plugin:store|has", true, [&s](auto rid, auto& key, auto&) {
              return as_answer(s.has(rid, key));
            }));
  d.builtin("plugin:store|delete", store_command("plugin:store|delete", true, [&s](auto rid, auto& key, auto&) {
              return as_answer(s.erase(rid, key));
            }));
  // Both names run the same clear, so a reset leaves the store just as a clear does.
  for (const char* name : {"clear", "reset"})
    d.builtin(std::string("plugin:store|") + name,
              store_command(std::string("plugin:store|") + name, false,
                            [&s](auto rid, auto&, auto&) { return as_answer(s.clear(rid)); }));
  d.builtin("plugin:store|keys", store_command("plugin:store|keys", false, [&s](auto rid, auto&, auto&) {
              return as_answer(s.keys(rid));
            }));
  d.builtin("plugin:store|values", store_command("plugin:store|values", false, [&s](auto rid, auto&, auto&) {
              return as_answer(s.values(rid));
            }));
  d.builtin("plugin:store|entries", store_command("plugin:store|entries", false, [&s](auto rid, auto&, auto&) {
              return as_answer(s.entries(rid));
            }));
  d.builtin("plugin:store|length", store_command("plugin:store|length", false, [&s](auto rid, auto&, auto&) {
              return as_answer(s.length(rid));
            }));
  d.builtin("plugin:store|reload", store_command("plugin:store|reload", false, [&s](auto rid, auto&, auto&) {
              return as_answer(s.reload(rid));
            }));
  d.builtin("plugin:store|save", store_command("plugin:store|save", false, [&s](auto rid, auto&, auto&) {
              return as_answer(s.save(rid));
            }));
}

}  // namespace

void register_builtins(Table& d, const AppContext& context) {
  d.builtin("plugin:event|listen", [](Context& ctx, const json& args, bool) -> Answer {
    auto name = event_name(args);
    if (!name) return fail(name.error());
    auto handler = whole(args, "plugin:event|listen", "handler");
    if (!handler) return fail(handler.error());
    // The listener is registered under the caller's label, and unlisten uses the caller's label
    // too. The handler number is also the answer, to be given back later as `eventId`.
    if (auto r = ctx.host.shell.listen(ctx.caller.label, *name, *handler); !r) return fail(r.error());
    return *handler;
  });
  d.builtin("plugin:event|unlisten", [](Context& ctx, const json& args, bool) -> Answer {
    auto name = event_name(args);
    if (!name) return fail(name.error());
    auto id = whole(args, "plugin:event|unlisten", "eventId");
    if (!id) return fail(id.error());
    if (auto r = ctx.host.shell.unlisten(ctx.caller.label, *name, *id); !r) return fail(r.error());
    return nullptr;
  });
  // The body waits for the user's choice, which may take minutes, so it is registered in the
  // pool's Long class.
  d.builtin("plugin:dialog|open", [](Context& ctx, const json& args, bool) -> Answer {
    platform::FolderDialogOptions options;
    // Missing options, or options that are not an object, count as an empty object: the dialog
    // then picks one file, with the default title.
    const json opts = args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"]
                                                                                                    : json::object();
    // A flag of another type is refused with the argument text, as a command's would be.
    for (auto [key, flag] : {std::pair{"directory", &options.directory}, std::pair{"multiple", &options.multiple}}) {
      auto it = opts.find(key);
      if (it == opts.end()) {
        *flag = false;
        continue;
      }
      // A flag that is present but reads as no value counts as false, like an absent one.
      auto read = arg::OptBool::read(*it);
      if (!read) return fail(command::invalid_args_text("options", "plugin:dialog|open", read.error()));
      *flag = read->value_or(false);
    }
    options.title = opts.contains("title") && opts["title"].is_string() ? opts["title"].get<std::string>() : "";
    // The default title depends on the directory flag, so the flags must be read before this.
    if (options.title.empty()) options.title = options.directory ? "Choose a folder" : "Choose a file";
    if (opts.contains("defaultPath") && opts["defaultPath"].is_string()) options.default_path = opts["defaultPath"];
    // Replaces the page's wish with a folder that exists, or with the home folder when the page
    // gave none.
    options.default_path = picker_start(options.default_path);
    auto picked = ctx.host.shell.pick_files(ctx.caller.label, options);
    // A single pick is wrapped in an array so that one loop handles both shapes, and entries that
    // are not strings are skipped. Picked folders are not opened to the page this way.
    if (picked && !options.directory) {
      // Chosen files may be shown by the page through the local-file protocol.
      for (const json& p : picked->is_array() ? *picked : json::array({*picked}))
        if (p.is_string()) ctx.host.shell.allow_asset(p.get<std::string>());
    }
    return picked;
  }, BlockingPool::Class::Long);
  d.builtin("plugin:shell|open", [](Context& ctx, const json& args, bool) -> Answer {
    auto url = text(args, "plugin:shell|open", "path");
    if (!url) return fail(url.error());
    // This test comes before open_link, so the user is not asked about an address that would be
    // refused anyway.
    if (!opener_allows(*url)) return fail("Scoped shell IO error: Not allowed to open path " + *url);
    // A web address opens once the user has seen it and agreed.
    if (auto r = platform::open_link(ctx.host.shell, ctx.caller.label, *url); !r) return fail(r.error());
    return nullptr;
  });
  d.builtin("plugin:app|name", [&context](Context&, const json&, bool) -> Answer { return context.product_name; });
  d.builtin("plugin:app|version", [&context](Context&, const json&, bool) -> Answer { return context.version; });
  d.builtin("plugin:app|identifier", [&context](Context&, const json&, bool) -> Answer { return context.identifier; });
  // Answers the program's own version, the same text as "plugin:app|version".
  d.builtin("plugin:app|shell_version", [&context](Context&, const json&, bool) -> Answer { return context.version; });
  d.builtin("plugin:app|supports_multiple_windows", [](Context&, const json&, bool) -> Answer { return true; });

  // "/a/b.txt" gives "b.txt". A path ending in a slash, such as "/a/b/", has an empty last part
  // and fails.
  d.builtin("plugin:path|basename", path_query("plugin:path|basename", [](const Path& p) -> Answer {
              if (!p.has_filename()) return fail("Could not get the base name");
              return p.filename().string();
            }));
  // "/a/b" gives "/a" and "/" gives "/" itself, while a bare "b" has no parent and fails.
  d.builtin("plugin:path|dirname", path_query("plugin:path|dirname", [](const Path& p) -> Answer {
              if (!p.has_parent_path()) return fail("Could not get the parent folder");
              return p.parent_path().string();
            }));
  // Only the last extension counts, and substr drops its dot: "a.tar.gz" gives "gz". A name such
  // as ".profile" has no extension and fails; "a." gives an empty text.
  d.builtin("plugin:path|extname", path_query("plugin:path|extname", [](const Path& p) -> Answer {
              if (!p.has_extension()) return fail("Could not get the extension");
              return p.extension().string().substr(1);
            }));
  d.builtin("plugin:path|is_absolute",
            path_query("plugin:path|is_absolute", [](const Path& p) -> Answer { return p.is_absolute(); }));
  // Works on the text alone: "/a/./b/../c" becomes "/a/c" without looking at the disk, so symbolic
  // links are not followed.
  d.builtin("plugin:path|normalize", path_query("plugin:path|normalize", [](const Path& p) -> Answer {
              return p.lexically_normal().string();
            }));
  // Parts are added in order and the result is tidied at the end: "/a", "b", "../c" give "/a/c".
  // An absolute part discards what came before it, so "/a", "/b" give "/b". An empty list gives an
  // empty text.
  d.builtin("plugin:path|join", [](Context&, const json& args, bool) -> Answer {
    if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array())
      return fail(command::invalid_args_text("paths", "plugin:path|join", "command plugin:path|join missing required key paths"));
    Path out;
    for (const auto& part : args["paths"]) {
      if (!part.is_string()) return fail(invalid_type(part, "a string"));
      out /= part.get<std::string>();
    }
    return out.lexically_normal().string();
  });

  // Each name is both the end of the command name and the query sent to the shell, so the two must
  // stay spelled alike.
  for (const char* q : {"title", "is_visible", "is_focused", "is_minimized", "is_maximized", "is_fullscreen",
                        "is_resizable", "is_decorated", "is_closable", "is_minimizable", "is_maximizable",
                        "inner_size", "outer_size", "scale_factor", "internal_toggle_maximize"})
    d.builtin(std::string("plugin:window|") + q, window_query(q));
  register_store(d);
}

}  // namespace buildloft::app
