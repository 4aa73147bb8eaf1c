// Endpoints that let transport tests see what arrived and ask for bodies of a given size or
// for one of the failure forms. Any request may add "delay_ms=N" to be answered late.

#include "service/test_service.h"

namespace zorvan::test_support {

namespace {

CannedReply echo(const RecordedRequest& request, ServiceState&) {
    return json_reply(200, {{"method", QString::fromLatin1(request.method)},
                            {"body_size", request.body.size()},
                            {"has_content_length", request.has_header("Content-Length")},
                            {"content_length", QString::fromLatin1(request.header("Content-Length"))},
                            {"body", QString::fromUtf8(request.body)},
                            {"tag", request.query.queryItemValue(QStringLiteral("tag"))}});
}

CannedReply bytes(const RecordedRequest& request, ServiceState&) {
    const qsizetype count = request.query.queryItemValue(QStringLiteral("n")).toLongLong();
    return CannedReply{200, "application/octet-stream", QByteArray(count, 'z'), {}};
}

CannedReply failure(const RecordedRequest& request, ServiceState&) {
    const QString name = request.path.section(QLatin1Char('/'), -1);
    return failure_reply(name).value_or(json_reply(404, {{"error", "not_found"}}));
}

} // namespace

void install_diagnostic_endpoints(ServiceRoutes& routes) {
    for (const char* method : {"GET", "POST", "DELETE"}) {
        routes.add(method, QStringLiteral("/test/echo"), echo);
        routes.add(method, QStringLiteral("/test/bytes"), bytes);
        routes.add_prefix(method, QStringLiteral("/test/failure/"), failure);
    }
}

} // namespace zorvan::test_support
