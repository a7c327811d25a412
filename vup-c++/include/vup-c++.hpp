// The C++ binding of the vup test framework.
#ifndef VUP_CXX_HPP
#define VUP_CXX_HPP

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "vup-c++ needs C++17 or later: compile with -std=c++17 or a later standard"
#endif

#include <vup-c++/application.hpp>
#include <vup-c++/config.hpp>
#include <vup-c++/env.hpp>
#include <vup-c++/exceptions.hpp>
#include <vup-c++/expand.hpp>
#include <vup-c++/formats.hpp>
#include <vup-c++/fs.hpp>
#include <vup-c++/io.hpp>
#include <vup-c++/parser.hpp>
#include <vup-c++/signals.hpp>
#include <vup-c++/tests.hpp>
#include <vup-c++/text.hpp>
#include <vup-c++/ui.hpp>
#include <vup-c++/user.hpp>
#include <vup-c++/utils.hpp>

#endif
