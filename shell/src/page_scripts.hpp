// The scripts the shell injects into its pages. Private to the shell.
#pragma once

#include <string>
#include <vector>

namespace qhv::shell::detail {

// DOM event names between the page's API object and the relay.
inline constexpr const char* REQUEST_EVENT = "qhv:request";
inline constexpr const char* ANSWER_EVENT = "qhv:answer";
inline constexpr const char* PAGE_EVENT = "qhv:event";
// Name of the script message handler, registered in the shell's script world.
inline constexpr const char* INVOKE_HANDLER = "invoke";

// The page world's script: the namespace scripts wrapped into one frozen global object.
std::string page_api_script(const std::vector<std::string>& namespace_scripts);
// The shell world's script: passes requests to the message handler and answers back.
std::string relay_script();
// Body of a function called in the shell world with the argument `message`, an event's JSON
// text (page_channel.hpp): hands it to the page, if the frame shows one of the shell's pages.
std::string emit_function_body();
// The content rules that stop every top-frame document load outside ASSET_ORIGIN before its
// request is made; frames inside the page are left to their own rules.
std::string top_frame_rules();

}  // namespace qhv::shell::detail
