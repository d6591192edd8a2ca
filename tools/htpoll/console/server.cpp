#include "console/server.h"

#include "console/line_health.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace htpoll {
namespace console {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 8192;
constexpr size_t kBodyLimit = 8192;
constexpr int kMaxConnections = 32;
constexpr auto kIdle = std::chrono::seconds(30);
// Updates go out on a change, but no closer together than this, and at
// least once a second when nothing changed.
constexpr auto kEventGap = std::chrono::milliseconds(200);
constexpr auto kEventBeat = std::chrono::milliseconds(1000);
constexpr auto kEventTick = std::chrono::milliseconds(50);

} // namespace

struct Server::Impl {
    explicit Impl(State &s) : state(s), acceptor(context) {}

    State &state;
    // Before the context: the connections its handlers still hold count
    // themselves off when the context is destroyed.
    std::atomic<int> connections{0};
    net::io_context context;
    tcp::acceptor acceptor;
    std::optional<Handler> handler;
    std::thread thread;

    void Accept();
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, Server::Impl &server)
        : stream_(std::move(socket)), server_(server), timer_(stream_.get_executor()) {
        ++server_.connections;
    }
    ~Connection() { --server_.connections; }

    void Read() {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        stream_.expires_after(kIdle);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
    }

private:
    void OnRead(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == net::error::operation_aborted || ec == net::error::connection_reset ||
            ec == net::error::eof) {
            Close();
            return;
        }
        if (ec) {
            // The request could not be read as HTTP: say so and close.
            Response response;
            response.status = ec == http::error::body_limit     ? 413
                              : ec == http::error::header_limit ? 431
                                                                : 400;
            response.body = "malformed request: " + ec.message() + "\n";
            keepAlive_ = false;
            Send(response);
            return;
        }
        const http::request<http::string_body> &message = parser_->get();
        Request request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.host = std::string(message[http::field::host]);
        request.origin = std::string(message[http::field::origin]);
        request.token = std::string(message["X-Console-Token"]);
        if (request.token.empty()) {
            request.token = BearerToken(std::string(message[http::field::authorization]));
        }
        request.contentType = std::string(message[http::field::content_type]);
        request.body = message.body();
        beast::error_code ignored;
        tcp::endpoint peer = stream_.socket().remote_endpoint(ignored);
        request.peer = peer.address().to_string() + ":" + std::to_string(peer.port());
        keepAlive_ = message.keep_alive();
        head_ = message.method() == http::verb::head;
        auto executor = stream_.get_executor();
        auto self = shared_from_this();
        server_.handler->Handle(request, [executor, self](Response response) {
            // Possibly from the polling thread: the answer goes out from this
            // connection's own thread.
            net::post(executor, [self, response = std::move(response)] { self->Send(response); });
        });
    }

    void Send(const Response &answer) {
        if (answer.events) {
            StartEvents();
            return;
        }
        response_.emplace(static_cast<http::status>(answer.status), 11);
        response_->set(http::field::server, "htpoll");
        response_->set(http::field::content_type, answer.contentType);
        response_->set(http::field::cache_control, "no-store");
        response_->set("X-Content-Type-Options", "nosniff");
        response_->set("X-Frame-Options", "DENY");
        response_->set("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
        response_->body() = answer.body;
        response_->keep_alive(keepAlive_ && answer.status < 400);
        response_->prepare_payload();
        if (head_) {
            response_->body().clear(); // the length stays in the header
        }
        http::async_write(stream_, *response_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec || !self->response_->keep_alive()) {
                                  self->Close();
                                  return;
                              }
                              self->Read();
                          });
    }

    void StartEvents() {
        header_.emplace(http::status::ok, 11);
        header_->set(http::field::server, "htpoll");
        header_->set(http::field::content_type, "text/event-stream");
        header_->set(http::field::cache_control, "no-store");
        header_->chunked(true);
        serializer_.emplace(*header_);
        stream_.expires_after(kIdle);
        http::async_write_header(stream_, *serializer_,
                                 [self = shared_from_this()](beast::error_code ec, size_t) {
                                     if (ec) {
                                         self->Close();
                                         return;
                                     }
                                     self->Push();
                                 });
    }

    // One update now, then the next when something changed or a second went by.
    void Push() {
        sentVersion_ = server_.state.Version();
        sentAt_ = std::chrono::steady_clock::now();
        chunk_ = "data: " + server_.state.Json() + "\n\n";
        stream_.expires_after(kIdle);
        net::async_write(stream_, http::make_chunk(net::buffer(chunk_)),
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) {
                                 self->Close();
                                 return;
                             }
                             self->stream_.expires_never();
                             self->Tick();
                         });
    }

    void Tick() {
        timer_.expires_after(kEventTick);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec) {
                self->Close();
                return;
            }
            auto since = std::chrono::steady_clock::now() - self->sentAt_;
            bool changed = self->server_.state.Version() != self->sentVersion_;
            if ((changed && since >= kEventGap) || since >= kEventBeat) {
                self->Push();
            } else {
                self->Tick();
            }
        });
    }

    void Close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    Server::Impl &server_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    std::optional<http::response<http::empty_body>> header_;
    std::optional<http::response_serializer<http::empty_body>> serializer_;
    std::string chunk_;
    uint64_t sentVersion_ = 0;
    std::chrono::steady_clock::time_point sentAt_;
    bool keepAlive_ = true;
    bool head_ = false;
};

} // namespace

void Server::Impl::Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) {
            return;
        }
        if (!ec) {
            if (connections >= kMaxConnections) {
                beast::error_code ignored;
                socket.close(ignored); // a bounded number of clients
            } else {
                std::make_shared<Connection>(std::move(socket), *this)->Read();
            }
        }
        Accept();
    });
}

Server::Server(State &state) : impl_(std::make_unique<Impl>(state)) {}

Server::~Server() {
    if (impl_->thread.joinable()) {
        net::post(impl_->context, [this] {
            beast::error_code ignored;
            impl_->acceptor.close(ignored);
            impl_->context.stop();
        });
        impl_->thread.join();
    }
    // Queued commands hold answers to connections of this context.
    impl_->state.Drop();
}

bool Server::Listen(const ServeAddress &address, std::string &error) {
    beast::error_code ec;
    net::ip::address ip = net::ip::make_address(address.host, ec);
    tcp::endpoint endpoint(ip, address.port);
    const char *step = "address";
    if (!ec) {
        step = "open";
        impl_->acceptor.open(endpoint.protocol(), ec);
    }
#ifndef _WIN32
    // Windows lets SO_REUSEADDR take a port another program listens on.
    if (!ec) {
        impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    }
#endif
    if (!ec) {
        step = "bind";
        impl_->acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        step = "listen";
        impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        error = std::string("cannot listen on ") + Authority(address) + " (" + step +
                "): " + ec.message();
        return false;
    }
    return true;
}

uint16_t Server::Port() const {
    beast::error_code ignored;
    return impl_->acceptor.local_endpoint(ignored).port();
}

void Server::Start(const Access &access) {
    impl_->handler.emplace(impl_->state, access);
    impl_->Accept();
    impl_->thread = std::thread([this] { impl_->context.run(); });
}

} // namespace console
} // namespace htpoll
