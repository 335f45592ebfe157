// DSTunnel: the message protocol carried inside a DataSnap tunnel session.
//
// A tunnel carries a byte stream in each direction. Both streams are sequences of messages;
// a message is a 4-byte unsigned length in network byte order followed by that many bytes of
// UTF-8 JSON. Requests and replies (docs/protocol.md has examples):
//   {"connect":{"DSAuthenticationUser":u,"DSAuthenticationPassword":p}}  first message, always
//        -> {"id":null,"result":[true]}
//   {"id":x,"class":c,"method":m,"params":[...]}  calls c.m with the arguments in order
//        -> {"id":x,"result":[...]}  or  {"id":x,"error":"message"}
// The method name is used as given (no verb prefix). The id is echoed unchanged.
// In the request metrics (Metrics.h) a write whose calls all name one method counts under that
// method, as the REST call does; other tunnel requests (no call, several methods, reads of
// the replies) count as "other".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Datasnap::Tunnel {

inline constexpr std::size_t MaxMessageSize = 16 * 1024 * 1024;

// The framed form of one message.
std::string EncodeMessage(std::string_view json);

// Removes every complete message from the front of buffer and returns their bodies; a partial
// message stays in buffer. Throws EDSServerError (400) when a length exceeds MaxMessageSize.
std::vector<std::string> TakeMessages(std::string& buffer);

} // namespace Datasnap::Tunnel
