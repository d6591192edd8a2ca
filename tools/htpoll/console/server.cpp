#include "console/server.h"

#include "console/line_health.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <list>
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
constexpr size_t kMaxConnections = 32;
// One client address may hold half the table; the rest is always open to
// others.
constexpr size_t kMaxPerAddress = 16;
// A client sends its request at once: a whole one within this from its
// first byte (or from the connection's opening), however slowly it trickles.
constexpr auto kRequestTime = std::chrono::seconds(5);
// A served connection may wait this long for its next request.
constexpr auto kIdle = std::chrono::seconds(30);
// Refused connections are answered 503 and closed after this at the latest.
constexpr auto kRefusalLinger = std::chrono::seconds(2);
constexpr size_t kMaxRefusals = 64;
constexpr int kRetryAfterSeconds = 5;
// Updates go out on a change, but no closer together than this, and at
// least once a second when nothing changed.
constexpr auto kEventGap = std::chrono::milliseconds(200);
constexpr auto kEventBeat = std::chrono::milliseconds(1000);
constexpr auto kEventTick = std::chrono::milliseconds(50);

} // namespace

namespace {
class Connection;
} // namespace

struct Server::Impl {
    explicit Impl(State &s) : state(s), acceptor(context) {}

    State &state;
    // Before the context: the connections its handlers still hold count
    // themselves off when the context is destroyed.
    std::atomic<int> connections{0};
    std::atomic<int> refusals{0};
    net::io_context context;
    tcp::acceptor acceptor;
    std::optional<Handler> handler;
    std::thread thread;
    // Touched on the server's thread only. A connection may end on the
    // polling thread (holding the answer to its command): weak references.
    std::list<std::weak_ptr<Connection>> table;

    void Accept();
    void Admit(tcp::socket socket);
};

namespace {

// The answer to a connection that is not served: 503 with Retry-After, then
// whatever the client still sends is read and dropped for a moment, so that
// closing does not reset the connection before the client read the answer.
class Refusal : public std::enable_shared_from_this<Refusal> {
public:
    Refusal(tcp::socket socket, Server::Impl &server, const std::string &why)
        : socket_(std::move(socket)), server_(server), timer_(socket_.get_executor()) {
        ++server_.refusals;
        std::string body = why + "\n";
        answer_ = "HTTP/1.1 503 Service Unavailable\r\nServer: htpoll\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\nRetry-After: " +
                  std::to_string(kRetryAfterSeconds) +
                  "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body;
    }
    ~Refusal() { --server_.refusals; }

    void Start() {
        timer_.expires_after(kRefusalLinger);
        timer_.async_wait([self = shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            self->socket_.close(ignored);
        });
        net::async_write(socket_, net::buffer(answer_),
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) {
                                 self->timer_.cancel();
                                 return;
                             }
                             beast::error_code ignored;
                             self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                             self->Drain();
                         });
    }

private:
    void Drain() {
        socket_.async_read_some(net::buffer(scrap_),
                                [self = shared_from_this()](beast::error_code ec, size_t) {
                                    if (ec) {
                                        self->timer_.cancel();
                                        return;
                                    }
                                    self->Drain();
                                });
    }

    tcp::socket socket_;
    Server::Impl &server_;
    net::steady_timer timer_;
    std::string answer_;
    char scrap_[512];
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, Server::Impl &server)
        : stream_(std::move(socket)), server_(server), timer_(stream_.get_executor()) {
        ++server_.connections;
        beast::error_code ignored;
        address_ = stream_.socket().remote_endpoint(ignored).address();
    }
    ~Connection() { --server_.connections; }

    const net::ip::address &Address() const { return address_; }
    // Waiting for a whole request, and since when: such a connection may be
    // dropped for a new one when the table is full.
    bool Waiting() const { return waiting_ && !closed_; }
    bool Closed() const { return closed_; }
    std::chrono::steady_clock::time_point WaitingSince() const { return waitingSince_; }
    void Drop() { Close(); }

    // A new connection: its request is due at once.
    void Start() { ReadRequest(); }

private:
    // A served connection: idle until the next request's first byte, which
    // starts the time for the whole request.
    void AwaitNext() {
        waiting_ = true;
        waitingSince_ = std::chrono::steady_clock::now();
        if (buffer_.size() > 0) {
            ReadRequest(); // the client sent its next request already
            return;
        }
        timer_.expires_after(kIdle);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) {
                self->Close(); // idle too long
            }
        });
        stream_.socket().async_wait(tcp::socket::wait_read,
                                    [self = shared_from_this()](beast::error_code ec) {
                                        self->timer_.cancel();
                                        if (ec) {
                                            self->Close();
                                            return;
                                        }
                                        self->ReadRequest();
                                    });
    }

    void ReadRequest() {
        if (!waiting_) {
            waiting_ = true;
            waitingSince_ = std::chrono::steady_clock::now();
        }
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        stream_.expires_after(kRequestTime);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec) {
        waiting_ = false;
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
        request.cookie = std::string(message[http::field::cookie]);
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
        response_->set("Referrer-Policy", "no-referrer");
        if (!answer.location.empty()) {
            response_->set(http::field::location, answer.location);
        }
        if (!answer.setCookie.empty()) {
            response_->set(http::field::set_cookie, answer.setCookie);
        }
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
                              self->AwaitNext();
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
        closed_ = true;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    Server::Impl &server_;
    net::steady_timer timer_;
    net::ip::address address_;
    bool waiting_ = true;
    bool closed_ = false;
    std::chrono::steady_clock::time_point waitingSince_ = std::chrono::steady_clock::now();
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
            Admit(std::move(socket));
        }
        Accept();
    });
}

// A full table makes room by dropping the connection that has waited
// longest for a whole request: silent and trickling clients cannot keep a
// request with the token out. One address holds at most kMaxPerAddress.
void Server::Impl::Admit(tcp::socket socket) {
    beast::error_code ec;
    net::ip::address address = socket.remote_endpoint(ec).address();
    if (ec) {
        return;
    }
    std::shared_ptr<Connection> oldest;
    size_t live = 0, fromAddress = 0;
    for (auto it = table.begin(); it != table.end();) {
        std::shared_ptr<Connection> connection = it->lock();
        if (!connection) {
            it = table.erase(it);
            continue;
        }
        if (connection->Closed()) {
            ++it;
            continue; // its handlers have yet to run, but it takes no room
        }
        ++live;
        fromAddress += connection->Address() == address ? 1 : 0;
        if (connection->Waiting() &&
            (!oldest || connection->WaitingSince() < oldest->WaitingSince())) {
            oldest = connection;
        }
        ++it;
    }
    std::string refused;
    if (fromAddress >= kMaxPerAddress) {
        refused = "too many connections from " + address.to_string() + ": at most " +
                  std::to_string(kMaxPerAddress) + " from one address";
    } else if (live >= kMaxConnections) {
        if (oldest) {
            oldest->Drop();
        } else {
            refused = "the console serves at most " + std::to_string(kMaxConnections) +
                      " connections, all busy";
        }
    }
    if (!refused.empty()) {
        if (refusals < static_cast<int>(kMaxRefusals)) {
            std::make_shared<Refusal>(std::move(socket), *this, refused)->Start();
        }
        return; // beyond that many refusals at once: closed unanswered
    }
    auto connection = std::make_shared<Connection>(std::move(socket), *this);
    table.push_back(connection);
    connection->Start();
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
