#pragma once
// The one failure class of PICS work: generating, reading and converting workbooks, and
// gathering the target and parameter definitions they show.
#include <stdexcept>

namespace dash::kovalib {

class PICSError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace dash::kovalib
