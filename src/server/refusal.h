// The server's own refusals of a request, beside the kinds every layer knows (core::ErrorKind):
// each is answered in its own way by AnswerFor (api_error.h).
#pragma once

#include "core/error.h"

namespace pelorix::server::refusal {

namespace detail {
constexpr core::ErrorKind Kind(int n) { return core::ErrorKind(int(core::ErrorKind::FirstOfLayerAbove) + n); }
}  // namespace detail

inline constexpr core::ErrorKind Unauthenticated = detail::Kind(1);  // the access PIN is on and was not shown
inline constexpr core::ErrorKind Forbidden = detail::Kind(2);        // admin rights are needed and were not shown
inline constexpr core::ErrorKind WrongSecret = detail::Kind(3);      // a PIN given in the request body does not match
inline constexpr core::ErrorKind BadTarget = detail::Kind(4);        // the path lacks the identifier it needs
inline constexpr core::ErrorKind NoSuchTarget = detail::Kind(5);     // the path names no operation ("not found")
inline constexpr core::ErrorKind Unsupported = detail::Kind(6);      // the target exists but not for this method
inline constexpr core::ErrorKind TooMany = detail::Kind(7);    // too many wrong PINs from this caller (or everyone)
inline constexpr core::ErrorKind CrossSite = detail::Kind(8);  // a change sent by a page of another site
inline constexpr core::ErrorKind Misdirected = detail::Kind(9);  // the request names a host that is not this hub
inline constexpr core::ErrorKind Busy = detail::Kind(10);  // the hub serves as many of these as it will: try later
// The admin does not let this kind of caller in (a scanning program while the access PIN is on):
// 403 with no PIN prompt, since such a caller cannot show one.
inline constexpr core::ErrorKind Refused = detail::Kind(11);

}  // namespace pelorix::server::refusal
