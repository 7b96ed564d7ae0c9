// Work of the exports and the plot that falls into independent pieces, done on as many threads
// as the machine runs at once.
#pragma once

#include <cstddef>
#include <functional>

namespace lumplg {

// work(i) for every i below count, pieces taken in turn by each thread; returns when all are
// done. What a piece throws comes out of here (the first of them), after the others stopped.
void SideBySide(std::size_t count, const std::function<void(std::size_t)>& work);

}  // namespace lumplg
