#pragma once
// The argument types of libcurl's variadic calls, checked when the bridge is compiled.
//
// curl_easy_setopt reads its last argument as the option's number says (the CURLOPTTYPE_* range
// it lies in), and curl_easy_getinfo writes through a pointer to the type its CURLINFO_* range
// names. Given anything else, libcurl reads or writes the wrong thing: a pointer where it reads a
// long, a curl_off_t where it reads a pointer, an int where it reads a long. CurlOption<T> and
// CurlInfo<T> can only be made, at compile time, from an option that takes a T.

#include <type_traits>

#include <curl/curl.h>

namespace support::http {

namespace detail {

template <class T>
constexpr bool is_object_pointer =
    std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>;

template <class T>
constexpr bool is_function_pointer =
    std::is_pointer_v<T>&& std::is_function_v<std::remove_pointer_t<T>>;

// Never defined: reaching one while a CurlOption or CurlInfo is made makes the call a compile
// error.
void the_option_takes_another_argument_type();
void the_information_has_another_type();

}  // namespace detail

/// Whether curl_easy_setopt reads a T for `option`: a long, an object pointer (strings, data,
/// lists, handles), a function pointer, a curl_off_t or a curl_blob*, by the option's range.
template <class T>
constexpr bool option_takes(CURLoption option) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return std::is_same_v<T, long>;
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return detail::is_object_pointer<T>;
  if (option < CURLOPTTYPE_OFF_T) return detail::is_function_pointer<T>;
  if (option < CURLOPTTYPE_BLOB) return std::is_same_v<T, curl_off_t>;
  return std::is_pointer_v<T> &&
         std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, curl_blob>;
}

/// Whether curl_easy_getinfo writes a T (through a T*) for `info`, by the information's range.
template <class T>
constexpr bool info_gives(CURLINFO info) {
  switch (info & CURLINFO_TYPEMASK) {
    case CURLINFO_STRING:
      return std::is_same_v<T, char*>;
    case CURLINFO_LONG:
      return std::is_same_v<T, long>;
    case CURLINFO_DOUBLE:
      return std::is_same_v<T, double>;
    case CURLINFO_PTR:
      return detail::is_object_pointer<T>;  // also CURLINFO_SLIST
    case CURLINFO_SOCKET:
      return std::is_same_v<T, curl_socket_t>;
    case CURLINFO_OFF_T:
      return std::is_same_v<T, curl_off_t>;
    default:
      return false;
  }
}

/// An option of curl_easy_setopt that takes a T; converts from the option where the compiler
/// can check that, so set(CURLOPT_TIMEOUT_MS, 5) (an int) does not compile.
template <class T>
class CurlOption {
 public:
  // Not explicit: each call names the bare option.
  consteval CurlOption(CURLoption option) : option_(option) {
    if (!option_takes<T>(option)) detail::the_option_takes_another_argument_type();
  }
  [[nodiscard]] constexpr CURLoption get() const { return option_; }

 private:
  CURLoption option_;
};

/// The same for curl_easy_getinfo: information written as a T.
template <class T>
class CurlInfo {
 public:
  // Not explicit: each call names the bare information.
  consteval CurlInfo(CURLINFO info) : info_(info) {
    if (!info_gives<T>(info)) detail::the_information_has_another_type();
  }
  [[nodiscard]] constexpr CURLINFO get() const { return info_; }

 private:
  CURLINFO info_;
};

}  // namespace support::http
