/*
 * Loads libcurl with dlopen and fills a table of function pointers, once per process. The first
 * call of library() does the work, whether it comes from a user or from the thread of
 * open_in_background; later calls return the same table.
 */
#include "core/curl.hpp"

#include <dlfcn.h>

#include <string>
#include <system_error>
#include <thread>

#include "core/panic.hpp"

namespace buildloft::curl {

namespace {

// The soname of the libcurl this program is built against.
constexpr const char* kSoname = "libcurl.so.4";

// F is deduced from the slot, so the cast takes the pointer type declared in Library; nothing
// checks that the symbol really has that signature.
template <class F>
void resolve(void* handle, F& slot, const char* name) {
  void* symbol = ::dlsym(handle, name);
  if (!symbol) fatal(std::string("libcurl lacks ") + name);
  slot = reinterpret_cast<F>(symbol);
}

Library open_library() {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // library's symbols from serving libraries loaded afterwards.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    fatal(std::string("Could not load ") + kSoname + ": " + (why ? why : "unknown error"));
  }
  // Kept open for the life of the program.
  Library lib{};
  resolve(handle, lib.global_init, "curl_global_init");
  resolve(handle, lib.easy_init, "curl_easy_init");
  resolve(handle, lib.easy_setopt, "curl_easy_setopt");
  resolve(handle, lib.easy_perform, "curl_easy_perform");
  resolve(handle, lib.easy_getinfo, "curl_easy_getinfo");
  resolve(handle, lib.easy_cleanup, "curl_easy_cleanup");
  resolve(handle, lib.easy_strerror, "curl_easy_strerror");
  resolve(handle, lib.slist_append, "curl_slist_append");
  resolve(handle, lib.slist_free_all, "curl_slist_free_all");
  resolve(handle, lib.url, "curl_url");
  resolve(handle, lib.url_set, "curl_url_set");
  resolve(handle, lib.url_get, "curl_url_get");
  resolve(handle, lib.url_cleanup, "curl_url_cleanup");
  resolve(handle, lib.url_strerror, "curl_url_strerror");
  resolve(handle, lib.free, "curl_free");
  // Runs before the table is handed out, so global set-up precedes every handle made through it.
  lib.global_init(CURL_GLOBAL_DEFAULT);
  return lib;
}

}  // namespace

const Library& library() {
  // Initialisation of a local static is thread-safe: callers arriving meanwhile wait for it to
  // finish.
  static const Library lib = open_library();
  return lib;
}

void open_in_background() {
  try {
    std::thread([] { (void)library(); }).detach();
  } catch (const std::system_error&) {
    // Opened on first use instead.
  }
}

}  // namespace buildloft::curl
