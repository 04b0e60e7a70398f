// The JSON request under every API call, and its account-bound form.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/account.hpp"
#include "base/files.hpp"
#include "base/http.hpp"

namespace parlox::account {
namespace {

namespace asio = boost::asio;

// The body of a problem answer, before it becomes an error.
struct Problem {
  int status = 0;
  std::string title;
  std::string detail;

  static constexpr auto json_members() {
    return std::tuple{json::member("status", &Problem::status), json::member("title", &Problem::title),
                      json::member("detail", &Problem::detail)};
  }
};

// Builds the error for an answer of 400 or above. `call` passes the whole response, so the text
// can come from the body or, failing that, from the status line.
Error problem_from(const http::Response& response) {
  Problem problem;
  // A body that does not decode, such as an HTML error page from a proxy, takes this branch, as
  // does JSON with neither text. The error then still says something readable.
  if (!json::decode(response.body, problem) || (problem.title.empty() && problem.detail.empty())) {
    problem.title = response.status_line();
  }
  // The status of the answer itself wins over whatever the body claims.
  return Error::make<ProblemError>(response.status, problem.title, problem.detail);
}

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// The arguments are taken by value because the coroutine keeps using them after it suspends.
// Encoding and the URL check both come before the request is sent, so a failure there never
// reaches the network.
asio::awaitable<Result<>> call(Context ctx, std::string method, std::string base_url, std::string path,
                               std::string token, std::optional<boost::json::value> body, Decoder out) {
  http::Request request;
  request.method = std::move(method);
  if (body) {
    auto encoded = json::write_checked(*body);
    if (!encoded) co_return fail_with(encoded.error());
    request.body = std::move(*encoded);
  }
  request.url = trim_trailing_slashes(std::move(base_url)) + path;
  if (auto valid = http::check_url(request.url); !valid) co_return fail_with(valid.error());

  request.headers.push_back({"Accept", "application/json"});
  request.headers.push_back({"User-Agent", user_agent()});
  if (request.body) request.headers.push_back({"Content-Type", "application/json"});
  // Sign-in calls pass an empty token, since there is no account yet, and go out without this
  // header.
  if (!token.empty()) request.headers.push_back({"Authorization", "Bearer " + token});

  http::Options options;
  options.timeout = kRequestTimeout;
  options.body_limit = kBodyLimit;
  auto response = co_await http::send_once(std::move(ctx), std::move(request), std::move(options));
  if (!response) co_return fail_with(response.error());
  // A body that broke off is used as far as it came.
  if (response->status >= 400) co_return fail_with(problem_from(*response));
  // With no decoder or an empty body the call still succeeds, and the caller's target keeps the
  // values it started with.
  if (out && !response->body.empty()) {
    if (auto decoded = out(response->body); !decoded) {
      co_return fail_with(Error::wrap("unexpected answer from " + path, decoded.error()));
    }
  }
  co_return Result<>{};
}

asio::awaitable<Result<>> Account::call(Context ctx, std::string method, std::string path,
                                        std::optional<boost::json::value> body, Decoder out) const {
  // The qualified name is needed: a plain `call` would find this member instead of the free
  // function.
  auto result = co_await account::call(std::move(ctx), std::move(method), api, std::move(path), token, std::move(body),
                              std::move(out));
  if (!result) {
    // Only a 401 means the token is no longer accepted. Every other error passes through unchanged
    // and the saved account stays.
    if (const auto* problem = result.error().as<ProblemError>(); problem && problem->status == 401) {
      forget();
      co_return fail_with(ErrNotSignedIn);
    }
  }
  co_return result;
}

}  // namespace parlox::account
