// HTML escaping of outside texts for markup and attribute values.
#pragma once

#include <string>
#include <string_view>

namespace vk {

/// Text with & < > " ' written as &amp; &lt; &gt; &quot; &#x27;, safe in element content and in either kind of quoted attribute.
std::string html_escape(std::string_view s);

/// Appends the HTML-escaped text to `out`, for building large fragments without temporaries.
void append_html_escaped(std::string& out, std::string_view s);

/// An outside text made inert for the chat services a webhook reaches (Slack, Mattermost, Rocket.Chat, Discord,
/// Teams): no mention, link or image survives, and the text still reads the same.
std::string chat_safe(std::string_view text);

}  // namespace vk
