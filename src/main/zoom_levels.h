#pragma once

// The zoom levels a tab steps through with the zoom keys and the wheel, from 25 % to 500 %, and
// the rule of a step: the next level above or below the current zoom, or back to 100 %.

namespace tirvo {

// The zoom after one step: up (direction > 0) to the next level above current, down
// (direction < 0) to the next level below, else 100 %. A zoom beyond the levels steps to the
// last or the first of them; one between two levels to its neighbour.
double next_zoom_level(double current, int direction);

}  // namespace tirvo
