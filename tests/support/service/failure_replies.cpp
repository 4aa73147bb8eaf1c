// The failure replies the service (and the CDN in front of it) sends, as a client sees them.

#include "service/test_service.h"

#include <QMap>

namespace zorvan::test_support {

namespace {

QMap<QString, CannedReply> build_failure_replies() {
    QMap<QString, CannedReply> replies;
    replies.insert("unauthorized",
                   json_reply(401, {{"error", "unauthorized"}, {"error_category", "auth"},
                                    {"message", "Your session cookie is missing."}}));
    replies.insert("challenge_header",
                   json_reply(403, {{"error", "forbidden"}, {"message", "Blocked."}},
                              {{"cf-mitigated", " Challenge "}}));
    replies.insert("challenge_page",
                   CannedReply{403, "text/html; charset=UTF-8",
                               "<!DOCTYPE html><html><head><title>just a moment...</title></head>"
                               "<body><script src=\"/cdn-cgi/challenge-platform/h/g/orchestrate\"></script>"
                               "</body></html>",
                               {}});
    replies.insert("session_expired",
                   json_reply(403, {{"error", "session_expired"}, {"error_category", "auth"},
                                    {"message", "Please sign in again."}}));
    replies.insert("forbidden_message",
                   json_reply(403, {{"error", "forbidden"}, {"message", "  You are not a member of this team.  "}}));
    replies.insert("rate_limited_retry_after",
                   json_reply(429, {{"error", "rate_limited"}, {"message", "Slow down."}}, {{"Retry-After", "30"}}));
    replies.insert("rate_limited", CannedReply{429, "text/plain", "Too many requests", {}});
    replies.insert("bad_gateway_html",
                   CannedReply{502, "text/html",
                               "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>", {}});
    replies.insert("server_error_text", CannedReply{500, "text/plain", "  Database is unavailable.  \n", {}});
    replies.insert("service_unavailable_json",
                   json_reply(503, {{"error", "maintenance"}, {"message", "The service is under maintenance."}}));
    return replies;
}

const QMap<QString, CannedReply>& failure_replies() {
    static const QMap<QString, CannedReply> replies = build_failure_replies();
    return replies;
}

} // namespace

std::optional<CannedReply> failure_reply(const QString& name) {
    const auto found = failure_replies().constFind(name);
    if (found == failure_replies().constEnd()) {
        return std::nullopt;
    }
    return found.value();
}

QStringList failure_reply_names() {
    return failure_replies().keys();
}

} // namespace zorvan::test_support
