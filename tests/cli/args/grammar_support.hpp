#pragma once
// Argument lists written as initializer lists of texts, and the error of a result.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args/options.hpp"

namespace wevi_cli::args {

struct Argv {
  std::vector<std::string> texts;
  std::vector<std::string_view> views;
  Argv(std::initializer_list<std::string> words) : texts(words) {
    for (const auto& t : texts) views.emplace_back(t);
  }
  Argv(const Argv&) = delete;  // the views point into this object
  operator Words() const { return views; }
};

template <class T>
std::string error_of(const Parsed<T>& p) {
  return p ? std::string("<ok>") : p.error();
}

}  // namespace wevi_cli::args
