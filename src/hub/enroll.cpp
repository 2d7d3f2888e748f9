#include "hub/enroll.h"

#include <cstdio>

#include <fmt/format.h>

#include "hub/http_client.h"
#include "hub/pairing_helpers.h"
#include "platform/console.h"
#include "platform/services.h"
#include "platform/standard_input.h"
#include "protocol/http_bodies.h"

namespace kestrovan::hub {

std::string read_enroll_password(const std::string& user) {
  auto& input = platform::standard_input();
  if (input.is_terminal()) {
    const std::string prompt = fmt::format("Password for {}: ", user);
    std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    std::fflush(stdout);
    auto line = platform::console().read_line_no_echo();
    if (!line)
      throw Error(line.error().text).with_context("reading password");
    return std::move(line).value();
  }
  auto line = input.read_line();
  if (!line)
    throw Error(line.error().text).with_context("reading password from stdin");
  std::string password = line->value_or("");
  while (!password.empty() && (password.back() == '\r' || password.back() == '\n'))
    password.pop_back();
  return password;
}

state::StreamerConfig enroll_over_http(std::string_view server,
                                       const std::string& user,
                                       const std::string& password,
                                       const std::string& name,
                                       std::chrono::milliseconds time_limit) {
  const ServerBase base = ServerBase::parse(server);
  HttpRequest request;
  request.method = "POST";
  request.url = base.join("api/streamers/enroll");
  request.content_type = "application/json";
  request.body =
      protocol::encode_enroll_request({.username = user, .password = password, .name = name});
  request.time_limit = time_limit;
  auto sent = http_send(request);
  // The body held the password: it goes no further than the request.
  request.body.assign(request.body.size(), '\0');
  if (!sent) {
    HttpFailure failure = std::move(sent).take_error();
    throw std::move(failure.error)
        .with_context(std::string(certificate_problem_text(failure.certificate)));
  }
  const HttpResponse& answer = *sent;
  if (answer.status < 200 || answer.status > 299) {
    throw Error(refusal_text("enrollment failed", answer.status, answer.body));
  }
  auto enrolled = protocol::de_enroll_response(answer.body);
  if (!enrolled) {
    throw Error(enrolled.error().message).with_context("parsing enrollment response");
  }
  return state::StreamerConfig{.server = without_trailing_slashes(server),
                               .streamer_id = enrolled->streamer_id,
                               .token = enrolled->token,
                               .name = name};
}

}  // namespace kestrovan::hub
