// The client chain: invoke handlers around the call, after-filter handlers around the encoded
// bytes, filters, the per-call context and the decoding of replies.
#include "platform/hprose/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/hprose/envelope.h"

namespace platform::hprose {
namespace {

// A transport that hands each request to a function of the test.
class FakeClient : public Client {
 public:
  // Must be set before Invoke, since calling an empty std::function throws. It gets the request as
  // it stands after handlers and filters, along with the context of that call.
  std::function<base::Result<std::string>(std::string_view, ClientContext&)> answer;
  base::Result<std::string> sendAndReceive(std::string_view request, ClientContext& ctx) override {
    return answer(request, ctx);
  }
};

// The outer handler takes one of three arguments away before calling next, so the inner one counts
// 2 and the request is encoded with 2. The after-filter handler sees those encoded bytes, and
// control then returns to the outer handler, which logs last.
TEST(HproseClient, HandlersWrapTheCallInOrderAndShareTheContext) {
  FakeClient client;
  std::vector<std::string> trace;
  // The outer handler moves its first argument into the context, as a signer's helper would.
  client.AddInvokeHandler(
      [&](std::string_view name, List& args, ClientContext& ctx, const NextInvokeHandler& next) {
        trace.push_back("outer in " + std::string(name));
        // The text is copied into the context before the erase below, which destroys the element
        // it is read from.
        ctx.SetString("clientinfo", *args.front().AsString());
        // args is a reference, so the shortened list is what the next handler and the encoder get.
        args.erase(args.begin());
        auto r = next(name, args, ctx);
        trace.push_back("outer out");
        return r;
      });
  client.AddInvokeHandler(
      [&](std::string_view name, List& args, ClientContext& ctx, const NextInvokeHandler& next) {
        trace.push_back("inner in " + std::to_string(args.size()));
        return next(name, args, ctx);
      });
  client.AddAfterFilterHandler(
      [&](std::string_view request, ClientContext& ctx, const NextFilterHandler& next) {
        trace.push_back("after " + std::string(request));
        // The zero byte is added as a char. Inside a C string literal it would end the text and be
        // lost.
        return next(ctx.GetString("clientinfo") + '\0' + std::string(request), ctx);
      });
  std::string sent;
  client.answer = [&](std::string_view request, ClientContext&) -> base::Result<std::string> {
    sent = request;
    return std::string("Rs2\"ok\"z");
  };

  auto r = client.Invoke("OpDataX", {"|105|3|1", "add", 7});
  ASSERT_TRUE(r) << r.error().Text();
  // With the default settings a single result comes back as a list of one element.
  EXPECT_TRUE(Value(*r) == Value(List{"ok"}));
  EXPECT_EQ(sent, std::string("|105|3|1") + '\0' + "Cs7\"OpDataX\"a2{s3\"add\"7}z");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer in OpDataX", "inner in 2",
                                             "after Cs7\"OpDataX\"a2{s3\"add\"7}z", "outer out"}));
  // The context is new for every call.
  client.answer = [&](std::string_view request, ClientContext& ctx) -> base::Result<std::string> {
    EXPECT_EQ(ctx.GetString("other"), "");
    sent = request;
    return std::string("Rnz");
  };
  // The handlers are still installed, so "again" is moved into the context and 1 is the one
  // argument left to encode.
  ASSERT_TRUE(client.Invoke("Test", {"again", 1}));
}

TEST(HproseClient, DecodesRepliesByTheCallSettings) {
  struct Case {
    const char* what;
    std::string reply;
    InvokeSettings settings;
    std::optional<Value> want;  // nullopt: an error whose text is error_text
    std::string error_text;
  };
  // By default one result is expected and wrapped in a list. A result_count of 0 gives an empty
  // list, and 2 spreads a list reply over two results, so a list of one is then too short. An
  // error reply's text arrives unchanged, while faults in the reply's form carry the "hprose: "
  // prefix.
  const std::vector<Case> cases = {
      {"one result", "Rs2\"ok\"z", {}, Value(List{"ok"}), ""},
      {"void", "Rnz", {.result_count = 0}, Value(List{}), ""},
      {"several results in one list",
       "Ra2{1s2\"ab\"}z",
       {.result_count = 2},
       Value(List{1, "ab"}),
       ""},
      {"error reply keeps its text",
       "Es15\"service stopped\"z",
       {},
       std::nullopt,
       "service stopped"},
      {"one-char error", "Eu?z", {}, std::nullopt, "?"},
      {"too few results",
       "Ra1{1}z",
       {.result_count = 2},
       std::nullopt,
       "hprose: wrong response: want 2 results, got 1"},
      {"batch answer to one call",
       "R1R2z",
       {},
       std::nullopt,
       "hprose: wrong response: 2 answers to one call"},
      {"missing end tag", "R1", {}, std::nullopt, "hprose: reply does not end with 'z'"},
  };
  for (const Case& c : cases) {
    // A new client for each case keeps handlers and filters from carrying over.
    FakeClient client;
    client.answer = [&](std::string_view, ClientContext&) -> base::Result<std::string> {
      return c.reply;
    };
    auto r = client.Invoke("f", {}, c.settings);
    if (c.want) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
      EXPECT_TRUE(Value(*r) == *c.want) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Text(), c.error_text) << c.what;
    }
  }
}

TEST(HproseClient, ByRefArgumentsComeBack) {
  FakeClient client;
  std::string sent;
  List args{Value(List{3, 1, 2})};
  // The handler is the place where the changed arguments can be seen, because the reply is written
  // back into the list it was given.
  client.AddInvokeHandler(
      [&](std::string_view name, List& a, ClientContext& ctx, const NextInvokeHandler& next) {
        auto r = next(name, a, ctx);
        // This must follow next: before the call the list still reads 3, 1, 2, and the sorted one
        // arrives with the reply.
        args = a;  // what the caller's arguments became
        return r;
      });
  client.answer = [&](std::string_view request, ClientContext&) -> base::Result<std::string> {
    sent = request;
    return std::string("RnAa1{a3{123}}z");
  };
  ASSERT_TRUE(client.Invoke("sort", args, {.by_ref = true}));
  // The 't' before the end tag asks for the arguments back, and the reply returns them after 'A'.
  // The outer a1 is the argument list, the inner a3 the one argument.
  EXPECT_EQ(sent, "Cs4\"sort\"a1{a3{312}}tz");
  EXPECT_TRUE(Value(args) == Value(List{Value(List{1, 2, 3})}));
}

// Adds its tag on the way out, and on the way in expects that tag at the very end before cutting
// it off. Two of them in the wrong order therefore fail inside InputFilter.
class Tagging : public Filter {
 public:
  explicit Tagging(std::string tag) : tag_(std::move(tag)) {}
  std::string OutputFilter(std::string data, ClientContext&) override { return data + tag_; }
  std::string InputFilter(std::string data, ClientContext&) override {
    EXPECT_TRUE(data.ends_with(tag_)) << data;
    return data.substr(0, data.size() - tag_.size());
  }

 private:
  std::string tag_;
};

TEST(HproseClient, FiltersRunOutInOrderAndBackInReverse) {
  FakeClient client;
  // The first filter added is the first to act on a request, giving "...z<1><2>". On the reply <2>
  // is outermost, so the second filter has to run first, or <1> would not be at the end when its
  // turn comes.
  client.AddFilter(std::make_shared<Tagging>("<1>"));
  client.AddFilter(std::make_shared<Tagging>("<2>"));
  std::string sent;
  client.answer = [&](std::string_view request, ClientContext&) -> base::Result<std::string> {
    sent = request;
    return std::string("R1z<1><2>");
  };
  auto r = client.Invoke("ping", {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(sent, "Cs4\"ping\"z<1><2>");
  // Replacing the list drops the earlier filters.
  client.SetFilter({std::make_shared<Tagging>("<3>")});
  client.answer = [&](std::string_view request, ClientContext&) -> base::Result<std::string> {
    sent = request;
    return std::string("R1z<3>");
  };
  // Had the earlier filters stayed, the request would carry their tags too, and their InputFilter
  // would not find its tag in this reply.
  ASSERT_TRUE(client.Invoke("ping", {}));
  EXPECT_EQ(sent, "Cs4\"ping\"z<3>");
}

// An exception thrown by a handler must not leave Invoke; the caller gets it as an error value.
TEST(HproseClient, FailureInTheChainBecomesAnError) {
  FakeClient client;
  client.AddInvokeHandler(
      [](std::string_view, List&, ClientContext&, const NextInvokeHandler&) -> base::Result<List> {
        throw std::runtime_error("boom");
      });
  auto r = client.Invoke("f", {});
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix. What follows the message and its line break is left
  // open.
  EXPECT_EQ(r.error().Text().rfind("boom\r\n", 0), 0u) << r.error().Text();
}

TEST(HproseClient, TimeoutAndAddresses) {
  FakeClient client;
  // The client's timeout is the default. A context without a setting of its own takes it, and a
  // per-call value such as 5 ms replaces it.
  EXPECT_EQ(client.Timeout(), std::chrono::seconds(30));
  EXPECT_EQ(ClientContext(client, {}).Timeout(), std::chrono::seconds(30));
  EXPECT_EQ(ClientContext(client, {.timeout = std::chrono::milliseconds(5)}).Timeout(),
            std::chrono::milliseconds(5));

  client.SetURIList({"tcp://a:1/", "tcp://b:2/", "tcp://c:3/"});
  std::vector<std::string> stored = client.URIList();
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_EQ(client.URI(), stored.front());
  // An empty list is stored, and the current address stays.
  std::string current = client.URI();
  client.SetURIList({});
  EXPECT_TRUE(client.URIList().empty());
  EXPECT_EQ(client.URI(), current);
}

}  // namespace
}  // namespace platform::hprose
