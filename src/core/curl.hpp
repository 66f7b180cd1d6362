#pragma once
// libcurl, opened on first use instead of with the program: it brings TLS,
// LDAP, SSH and a dozen more libraries whose loading and set-up would delay
// every start. These functions stand for the curl_* ones of the same name.
#include <curl/curl.h>

namespace buildloft::curl {

struct Library {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*url_cleanup)(CURLU*);
  const char* (*url_strerror)(CURLUcode);
  void (*free)(void*);
};

// The library, opened once from any thread; the program ends with a message
// when it cannot be opened.
const Library& library();

// Opens the library on a thread of its own, so that its first use later
// does not wait for it.
void open_in_background();

inline CURL* easy_init() { return library().easy_init(); }
template <class T>
CURLcode easy_setopt(CURL* c, CURLoption option, T value) {
  return library().easy_setopt(c, option, value);
}
inline CURLcode easy_perform(CURL* c) { return library().easy_perform(c); }
template <class T>
CURLcode easy_getinfo(CURL* c, CURLINFO info, T* out) {
  return library().easy_getinfo(c, info, out);
}
inline void easy_cleanup(CURL* c) { library().easy_cleanup(c); }
inline const char* easy_strerror(CURLcode rc) { return library().easy_strerror(rc); }
inline curl_slist* slist_append(curl_slist* list, const char* text) { return library().slist_append(list, text); }
inline void slist_free_all(curl_slist* list) { library().slist_free_all(list); }
inline CURLU* url() { return library().url(); }
inline CURLUcode url_set(CURLU* u, CURLUPart part, const char* text, unsigned int flags) {
  return library().url_set(u, part, text, flags);
}
inline CURLUcode url_get(const CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  return library().url_get(u, part, out, flags);
}
inline void url_cleanup(CURLU* u) { library().url_cleanup(u); }
inline const char* url_strerror(CURLUcode rc) { return library().url_strerror(rc); }
inline void free(void* p) { library().free(p); }

// For std::unique_ptr<CURLU, UrlDeleter>.
struct UrlDeleter {
  void operator()(CURLU* u) const { url_cleanup(u); }
};

}  // namespace buildloft::curl
