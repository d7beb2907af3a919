#pragma once
// Elapsed times as the logs print them: units largest first ("2m3.5s", "1.5s", "850ms").

#include <chrono>
#include <string>

namespace zelk {

// Hours, minutes and seconds with a fraction of up to nine digits for a second or more;
// ms, µs or ns with a fraction below a second; "0s" for zero. Negative values carry "-".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace zelk
