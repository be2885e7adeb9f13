#pragma once

// The answer of browser_screenshot, from the PNG bytes that the view's capture hands back.

#include "mcp/mcp_call.h"
#include "util/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tirvo {

// Standard Base64 with "=" padding.
std::string base64_encode(std::span<const uint8_t> bytes);

// Whether the bytes are a PNG file read to its end: the signature, then whole chunks up to and
// including IEND. A capture cut short fails this test.
bool is_whole_png(std::span<const uint8_t> bytes);

// An image item on success; "Aufnahme fehlgeschlagen: …" when the capture failed or its PNG is
// not whole (an image cut short is never passed on as a screenshot).
ToolReply shape_capture(const Result<std::vector<uint8_t>>& png);

}  // namespace tirvo
