/*
 * Tests the operator's routes through their public interface, with no server or socket: requests
 * are built by hand, the peer is passed as text, and health checks are lambdas. The cases cover
 * the address list, who may ask for what, the exact health replies and the metrics text after some
 * observed requests. Each test builds its own routes object, so counts do not carry over from one
 * to another.
 */
#include "browse/ops_routes.h"

#include <gtest/gtest.h>

namespace picserver {
namespace {

TWebRequest Request(const char* method, const char* target) {
  TWebRequest request;
  request.Method = method;
  request.Target = target;
  return request;
}

TEST(OpsRoutes, AddressListsAreCheckedWhole) {
  // The empty list is valid and allows nobody; the third entry mixes a space and a semicolon as
  // separators.
  for (const char* good : {"", "127.0.0.1", "127.0.0.1, ::1", "10.0.0.0/8 fd00::/8;192.168.1.7/32", "0.0.0.0/0"})
    EXPECT_FALSE(CheckAddressList(good)) << good;
  // Prefix lengths end at 32 for IPv4 and 128 for IPv6, so 33 and 129 are one too many. Host names
  // are refused too.
  for (const char* bad :
       {"localhost", "10.0.0.0/33", "::1/129", "1.2.3", "10.0.0.0/", "10.0.0.0/x", "127.0.0.1,, ::1/-1"})
    EXPECT_TRUE(CheckAddressList(bad)) << bad;
  // The same bad list must also stop the constructor, not just fail the check.
  EXPECT_THROW(TOpsRoutes(TOpsRouteOptions{"10.0.0.0/33", {}, {}, {}}), std::invalid_argument);
}

TEST(OpsRoutes, PeersAreMatchedAgainstNetworksOfTheirFamily) {
  TOpsRoutes routes(TOpsRouteOptions{"::1, fd00::/8, 192.168.0.0/16, 127.0.0.1", {}, {}, {}});
  struct TCase {
    const char* Peer;
    int Status;
  };
  for (const TCase& c : {TCase{"127.0.0.1", 200},
                         {"::ffff:127.0.0.1", 200},
                         {"127.0.0.2", 403},
                         {"::1", 200},
                         {"fd12:3456::1", 200},
                         {"fe80::1", 403},
                         {"192.168.255.1", 200},
                         {"::ffff:192.168.1.1", 200},
                         {"192.169.0.1", 403},
                         {"not an address", 403}}) {
    TWebRequest request = Request("GET", "/metrics?verbose");
    EXPECT_EQ(routes.Answer(request, c.Peer).Status, c.Status) << c.Peer;
  }
  // Refused as every route of the port refuses a method, which tools read alike.
  for (const char* target : {"/metrics", "/healthz"}) {
    // The peer has to be an allowed one: an outsider would get 403 on /metrics before the method
    // is looked at.
    const TWebResponse refused = routes.Answer(Request("POST", target), "::1");
    EXPECT_EQ(refused.Status, 405) << target;
    EXPECT_EQ(refused.ContentType, "application/json") << target;
    EXPECT_EQ(refused.Body, R"({"error":"method not allowed"})") << target;
    EXPECT_EQ(refused.Headers, (std::vector<std::pair<std::string, std::string>>{{"Allow", "GET, HEAD"}})) << target;
  }
  // The query does not count, but the path must match whole.
  EXPECT_TRUE(TOpsRoutes::Claims("/metrics?x=1"));
  EXPECT_FALSE(TOpsRoutes::Claims("/metrics/x"));
  EXPECT_FALSE(TOpsRoutes::Claims("/GetImage/all"));
}

TEST(OpsRoutes, FailingCheckAnswers503AndNodeNameLabelsEveryMetric) {
  TOpsRouteOptions options;
  options.NodeName = "node-a";
  options.Health = [](THealthFor) {
    // One failed check is enough for 503, though the other is fine.
    return std::vector<THealthCheck>{{"catalogue", true, "fine"}, {"storage", false, "full"}};
  };
  TOpsRoutes routes(std::move(options));
  TWebRequest health = Request("GET", "/healthz");
  TWebResponse reply = routes.Answer(health, "127.0.0.1");
  EXPECT_EQ(reply.Status, 503);
  // Compared as text, which also fixes the order of the keys and the closing newline.
  EXPECT_EQ(reply.Body, R"({"status":"failing","node":"node-a","checks":{"catalogue":{"ok":true,"detail":"fine"},)"
                        R"("storage":{"ok":false,"detail":"full"}}})"
                        "\n");
  // An outsider learns that the node fails, not what or where.
  for (const char* outsider : {"127.0.0.2", "::ffff:10.1.2.3", "?"}) {
    reply = routes.Answer(health, outsider);
    EXPECT_EQ(reply.Status, 503) << outsider;
    EXPECT_EQ(reply.Body, "{\"status\":\"failing\"}\n") << outsider;
  }
  // Three requests for three series: hash with 200, an unknown name under /GetImage/ as other with
  // 404, and a status outside 100 to 599.
  routes.Observe("/GetImage/hash/AB?x", 200, std::chrono::milliseconds(3), 10);
  routes.Observe("/GetImage/nonsense/x", 404, std::chrono::milliseconds(1), 0);
  routes.Observe("/GetImage/hash/AB", 999, std::chrono::milliseconds(1), 0);
  TWebRequest metrics = Request("GET", "/metrics");
  const std::string text = routes.Answer(metrics, "127.0.0.1").Body;
  // The labels appear sorted by name, node before route before status, so the search text must
  // keep that order.
  EXPECT_NE(text.find(R"(picserver_http_requests_total{node="node-a",route="hash",status="200"} 1)"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(picserver_http_requests_total{node="node-a",route="other",status="404"} 1)"),
            std::string::npos)
      << text;
  // An impossible status is counted as a failure, not as a series of its own.
  EXPECT_NE(text.find(R"(picserver_http_requests_total{node="node-a",route="hash",status="500"} 1)"), std::string::npos)
      << text;
  // Both hash requests share this counter, and only the first had a body: 10 bytes in all.
  EXPECT_NE(text.find(R"(picserver_http_response_bytes_total{node="node-a",route="hash"} 10)"), std::string::npos)
      << text;
}

// "?for=upload" asks only what the upload port needs; the callback is told so, and runs
// no catalogue check. Another value of for is a clear 400, not the whole check.
TEST(OpsRoutes, HealthForUploadAsksOnlyWhatUploadsNeed) {
  TOpsRouteOptions options;
  // Declared before routes, since the lambda holds it by reference and is called through routes.
  std::vector<THealthFor> asked;
  options.Health = [&](THealthFor purpose) {
    asked.push_back(purpose);
    if (purpose == THealthFor::Upload) return std::vector<THealthCheck>{{"upload", true, "listening"}};
    // The catalogue fails here and is left out for uploads, so the status alone shows which
    // purpose arrived: 503 for everything, 200 for upload.
    return std::vector<THealthCheck>{{"catalogue", false, "down"}, {"upload", true, "listening"}};
  };
  TOpsRoutes routes(std::move(options));
  // A fragment after the value is dropped, an empty value is as unknown as "browse", and "forward"
  // must not be taken for "for".
  const struct {
    const char* Target;
    int Status;
  } cases[] = {{"/healthz", 503},
               {"/healthz?for=upload", 200},
               {"/healthz?verbose&for=upload", 200},
               {"/healthz?for=upload#x", 200},
               {"/healthz?for=browse", 400},
               {"/healthz?for=", 400},
               {"/healthz?forward=upload", 503}};
  for (const auto& c : cases)
    EXPECT_EQ(routes.Answer(Request("GET", c.Target), "127.0.0.1").Status, c.Status) << c.Target;
  // Seven requests but five calls, because the two answered 400 never reach the callback. This
  // must come before the next request, which adds a call.
  EXPECT_EQ(asked, (std::vector<THealthFor>{THealthFor::Everything, THealthFor::Upload, THealthFor::Upload,
                                            THealthFor::Upload, THealthFor::Everything}));
  // NodeName is empty here, so the reply has no node key.
  EXPECT_EQ(routes.Answer(Request("GET", "/healthz?for=upload"), "127.0.0.1").Body,
            R"({"status":"ok","checks":{"upload":{"ok":true,"detail":"listening"}}})"
            "\n");
}

}  // namespace
}  // namespace picserver
