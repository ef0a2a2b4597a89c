/*
 * Opens libcurl with dlopen on the first call to Curl and binds each function it needs into a
 * CurlApi table. It then refuses a library older than kOldestCurl and runs curl's global set-up.
 * The outcome, either the table or the reason it cannot be used, is kept in a function-local
 * static that every later call returns. CurlUrlDeleter and CurlUrlPart reach the library through
 * Curl().
 */
#include "platform/curl_api.hpp"

#include <dlfcn.h>

#include <optional>

#include "platform/fmt.hpp"

namespace vantorel::platform {
namespace {

// The result of the one load: a usable table when error is empty, otherwise the first reason it
// failed.
struct Loaded {
  CurlApi api{};
  std::string error;  // empty when api is usable
};

template <typename Fn>
bool Bind(void* lib, const char* name, Fn* fn, std::string* error) {
  *fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  // Only the first missing symbol is reported; the binds after it still run, so each field gets a
  // value, null where the symbol is absent.
  if (*fn == nullptr && error->empty()) *error = std::string("libcurl lacks ") + name;
  return *fn != nullptr;
}

Loaded Load() {
  Loaded out;
  // The library of the libcurl4 package: the ABI of this program's header.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  // dlerror describes the failed dlopen; a null from it still yields a readable reason.
  if (lib == nullptr) {
    const char* why = ::dlerror();
    out.error = std::string("libcurl could not be loaded: ") + (why != nullptr ? why : "unknown");
    return out;
  }
  CurlApi& a = out.api;
  std::string& e = out.error;
  Bind(lib, "curl_global_init", &a.global_init, &e);
  Bind(lib, "curl_easy_init", &a.easy_init, &e);
  Bind(lib, "curl_easy_cleanup", &a.easy_cleanup, &e);
  Bind(lib, "curl_easy_setopt", &a.easy_setopt, &e);
  Bind(lib, "curl_easy_getinfo", &a.easy_getinfo, &e);
  Bind(lib, "curl_easy_strerror", &a.easy_strerror, &e);
  Bind(lib, "curl_multi_init", &a.multi_init, &e);
  Bind(lib, "curl_multi_cleanup", &a.multi_cleanup, &e);
  Bind(lib, "curl_multi_add_handle", &a.multi_add_handle, &e);
  Bind(lib, "curl_multi_remove_handle", &a.multi_remove_handle, &e);
  Bind(lib, "curl_multi_perform", &a.multi_perform, &e);
  Bind(lib, "curl_multi_poll", &a.multi_poll, &e);
  Bind(lib, "curl_multi_wakeup", &a.multi_wakeup, &e);
  Bind(lib, "curl_multi_info_read", &a.multi_info_read, &e);
  Bind(lib, "curl_multi_strerror", &a.multi_strerror, &e);
  Bind(lib, "curl_slist_append", &a.slist_append, &e);
  Bind(lib, "curl_slist_free_all", &a.slist_free_all, &e);
  Bind(lib, "curl_url", &a.url, &e);
  Bind(lib, "curl_url_cleanup", &a.url_cleanup, &e);
  Bind(lib, "curl_url_dup", &a.url_dup, &e);
  Bind(lib, "curl_url_set", &a.url_set, &e);
  Bind(lib, "curl_url_get", &a.url_get, &e);
  Bind(lib, "curl_url_strerror", &a.url_strerror, &e);
  Bind(lib, "curl_free", &a.free, &e);
  Bind(lib, "curl_version_info", &a.version_info, &e);
  // Returns before anything is called through the table, since any entry may be null here.
  if (!e.empty()) return out;
  // An older library than the code was written for is not set up at all.
  const curl_version_info_data* info = a.version_info(CURLVERSION_NOW);
  // CurlVersionProblem gives empty text for a usable version, so set-up goes on only then.
  e = info != nullptr ? CurlVersionProblem(*info) : "libcurl does not say its version";
  if (!e.empty()) return out;
  // libcurl's own global state, once per process; it is built thread-safe, so this may run beside
  // other threads.
  if (CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    // The failure code of curl_global_init is worded by easy_strerror, already bound above.
    e = std::string("libcurl could not be initialised: ") + a.easy_strerror(rc);
  }
  return out;
}

}  // namespace

// Compares the packed number, not the text: 0x075400 is below 0x075500, and text turns it into
// 7.84.0 from bits 16 and up, 8 to 15 and 0 to 7.
std::string CurlVersionProblem(const curl_version_info_data& info) {
  if (info.version_num >= kOldestCurl) return "";
  auto text = [](unsigned v) {
    return Sprintf("%d.%d.%d", static_cast<int>(v >> 16), static_cast<int>((v >> 8) & 0xff),
                   static_cast<int>(v & 0xff));
  };
  // The library's own version text is preferred, so a suffix such as -DEV is kept; the number is
  // formatted only when that text is null.
  const std::string found = info.version != nullptr ? info.version : text(info.version_num);
  return Sprintf("libcurl %s is too old: this program needs %s or later", found, text(kOldestCurl));
}

const CurlApi* Curl(std::string* error) {
  // C++ runs Load once even when threads race to the first call; a failure is kept as well, so
  // loading is never retried.
  static const Loaded loaded = Load();
  if (!loaded.error.empty()) {
    if (error != nullptr) *error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

void CurlUrlDeleter::operator()(CURLU* url) const { Curl()->url_cleanup(url); }

std::string CurlUrlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  // Empty text covers both an error from url_get and an absent part; the string curl allocates is
  // copied, then released with curl_free.
  if (Curl()->url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return "";
  std::string text(raw);
  Curl()->free(raw);
  return text;
}

}  // namespace vantorel::platform
