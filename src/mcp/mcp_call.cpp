/*
 * Builds the JSON that answers a tool call: the content helpers make single items, and to_result
 * puts a reply's items, or its error as a text item, into one result object.
 */
#include "mcp/mcp_call.h"

namespace tirvo {

ToolReply ToolReply::text(std::string text) {
    std::vector<Json> items;
    items.push_back(text_content(std::move(text)));
    return content(std::move(items));
}

Json ToolReply::to_result() const {
    Json result = Json::object();
    if (ok_) {
        // Set first, so that a success without items still gives an empty array.
        result["content"] = Json::array();
        for (const Json& item : items_) result["content"].push_back(item);
    } else {
        result["content"] = Json::array({text_content(error_)});
    }
    result["isError"] = !ok_;
    return result;
}

Json text_content(std::string text) {
    Json item = Json::object();
    item["text"] = std::move(text);
    item["type"] = "text";
    return item;
}

Json image_content(std::string base64_png) {
    Json item = Json::object();
    item["data"] = std::move(base64_png);
    item["mimeType"] = "image/png";
    item["type"] = "image";
    return item;
}

}  // namespace tirvo
