// A program on the application frame with no options of its own, run as a
// child by t_cxxlib.  Its first operand says what its main does: "print"
// prints the operands, "logic", "int", "runtime" and "usage" throw.
#include <iostream>
#include <stdexcept>
#include <string>

#include <vup-c++.hpp>

class hx_cxxapp : public vup::application::app {
    int main() override
    {
        const std::string what = m_argc > 0 ? m_argv[0] : "";
        if (what == "logic")
            throw std::logic_error("a logic error");
        if (what == "int")
            throw 5;
        if (what == "runtime")
            throw std::runtime_error("a runtime error");
        if (what == "usage")
            throw vup::application::usage_error("%s", std::string(5000, 'x')
                                                          .c_str());
        for (int i = 0; i < m_argc; i++)
            std::cout << "[" << m_argv[i] << "]";
        std::cout << std::endl;
        return 3;
    }

public:
    hx_cxxapp() : app("An application frame without options.", "x(1)", "")
    {
    }
};

int
main(int argc, char* argv[])
{
    return hx_cxxapp().run(argc, argv);
}
