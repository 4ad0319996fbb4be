#include "handler/pay_link.h"

#include "base/sprintf.h"
#include "common/utils/utils.h"
#include "configs/brand.h"
#include "configs/config.h"
#include "platform/http/url.h"

namespace handler {

std::string OpenLink(int64_t brandID, const std::string& productID) {
  configs::EntityDeploy deploy = configs::GetDeploy();
  std::string host, path, query;
  if (brandID == configs::kBrandSoltema) {
    host = deploy.PayHostBrand1;
    path = "/open/soltema" + productID;
    query = "n=soltema" + productID;
  } else if (brandID == configs::kBrandQuorvane) {
    host = deploy.PayHostBrand3;
    path = "/open/quorvane" + productID + "/";
    query = "n=quorvane" + productID;
  } else {
    host = deploy.PayHostOther;
    path = "/open/dorun" + productID;
    query = "n=dorun" + productID;
  }
  return "http://" + host + path + "?" +
         platform::http::EncodeForm(platform::http::ParseQuery(query));
}

void detailReply(paysdk::protocol::ReplyOrder& reply, const ParmMap& parmMap) {
  auto field = [&](const char* key) {
    auto it = parmMap.find(key);
    return it == parmMap.end() ? std::string() : it->second;
  };
  if (field("type") != "wechath5") return;
  int64_t brandID = configs::GetBrand().ID;
  auto& ext = *reply.mutable_ext();
  std::string url = ext["callbackurl"] + "&redirect_url=" + OpenLink(brandID, field("productid"));
  if (field("is_wechatpub") == "1" && configs::PaysOfficialAccountThroughLink(brandID)) {
    url = "http://" + configs::GetDeploy().PayHostBrand3 +
          "/pay/link?url=" + common::utils::Base64Encode(url);
  }
  ext["callbackurl"] = url;
}

}  // namespace handler
