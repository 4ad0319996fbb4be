// The app and version records an order-side request names, and its encrypted body: GetApp finds
// both records in the app and version caches (with the channel-31 special cases and the built-in
// entry of app 263), AuchCodeParser decrypts the auth-code body with the app's key and merges the
// parameters it carries into the request's working set.
//
//   auto [app, version] = handler::GetApp(parm["app_id"], parm["channel_id"], parm["version"]);
//   if (parm.contains("request_authcode_body")) {
//     if (auto st = handler::AuchCodeParser(parm["request_authcode_body"], parm, app); !st) ...
//   }
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "dao/apps.h"
#include "handler/working_set.h"

namespace handler {

// The part of a version text the version cache is keyed by: the first three parts joined by "."
// when the text has five parts or more, else the whole text.
std::string VersionKeyPart(std::string_view version);

// The app record and the version record of a request; zero records for what the caches lack
// (logged). Channel "31" with app "264" reads the records of channel 818; any other app on
// channel 31 has no version record, and app 263 there gets the built-in entry (product 12, the
// deploy section's app key), written into the app cache on every such call while that key is
// of its form (CheckBuiltinApp refuses the request otherwise). An app record
// without app key is replaced by the fallback list's record of the same key.
std::pair<dao::Apps, dao::Versions> GetApp(const std::string& appID, const std::string& channelID,
                                           const std::string& version);

// A request of app 263 on channel 31 while deploy.builtin_app_key is not 32 hex digits is
// refused: its body would be decrypted with a key anyone can make. Gives the refusal (one error
// line, naming the setting), or none for every other request.
base::Status CheckBuiltinApp(std::string_view appID, std::string_view channelID);

// Decrypts body (the client's URL-safe form of an auth-code token) with the key
// app_id + app.AppKey + app_id and stores every parameter of the decrypted query under its name,
// replacing what parmMap held. An empty body changes nothing. Errors: "参数解析失败!" (the text
// does not decrypt, or holds no "&"), "参数解析转换失败!" (it is not a valid query; nothing is
// merged).
base::Status AuchCodeParser(std::string_view body, ParmMap& parmMap, const dao::Apps& app);

}  // namespace handler
