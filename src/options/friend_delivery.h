// The friends-circle delivery request: friends-circle goods are delivered by the friends-circle
// server, which the service tells with one signed form POST (goods tag and friends-circle id)
// and which answers exactly "success" when it accepted the delivery. Address: friend_domain;
// secret: deploy.friend_secret; time-out: deploy.peer_http_timeout.
//
//   if (options::IsFriendGroupGoods(order.GoodsTag)) options::FriendDelivery(order);
#pragma once

#include <string>
#include <string_view>

#include "dao/log_pay.h"

namespace options {

// Whether a goods tag is one of the friends-circle goods ("friend_group_1", "friend_group_2").
bool IsFriendGroupGoods(std::string_view tag);

// Sends the delivery request of a friends-circle order, whose `prop` is the serialize text of
// {goods tag: friends-circle id}. True when the server answered "success". Every way it fails
// (an unreadable prop, no id under the order's goods tag, a deploy.friend_secret that is not 8
// letters and digits, a request that could not be sent, any other answer) leaves a prop_fail
// row naming the cause; all but the missing id also write an error line. Nothing is retried
// and the order row is not touched.
bool FriendDelivery(const dao::LogPayModel& logPay);

}  // namespace options
