//
// Self-tests of the array holder vup::utils::auto_array.
//
// Every test case holds arrays of test_array, whose class-specific array
// allocation and release keep a count of the live arrays and report each
// allocation and release on standard output.  The bodies check that count
// after every step of a holder's life (construction, copy, assignment,
// reset, release, end of scope), so an array that a holder leaks shows up
// as a count that stays too high, and one that it deletes twice as a count
// that drops too low or as the failure "Unbalanced delete[]".
//
// Every body runs in a fresh child process, so each starts with a count of
// zero.  The lines that the array operators print let a reader of a failed
// run see which arrays were made and released, and in what order.
//
// A check that fails ends the body at once: the arrays still held are then
// not released, and nothing more is printed.  A passing body prints one
// "Allocated" line per array made and one "Releasing" line per array
// deleted, at the points where the holder is expected to make or delete
// them; auto_array_reset, for example, prints the allocation of ta1 and of
// ta2, then the release of ta1 (when reset takes ta2) and the release of
// ta2 (when reset takes null).
//

#include <cstddef>
#include <iostream>
#include <new>
#include <vector>

#include <vup-c++.hpp>

using vup::utils::auto_array;

// ------------------------------------------------------------------------
// The instrumented element type.
// ------------------------------------------------------------------------

// The element type of the arrays under test.  It has no constructor and no
// destructor, so new[] adds no array header (an array of 10 elements asks
// for 40 bytes) and new elements are left uninitialised.
class test_array {
public:
    int m_value;

    // Number of test_array arrays currently allocated.
    static int m_nblocks;

    static void*
    operator new[](size_t size)
    {
        m_nblocks++;
        void* mem = ::operator new(size);
        std::cout << "Allocated 'test_array' object " << mem << std::endl;
        return mem;
    }

    // A release while no array is live means that some holder deleted its
    // array twice; that ends the test case.
    static void
    operator delete[](void* mem)
    {
        std::cout << "Releasing 'test_array' object " << mem << std::endl;
        if (m_nblocks == 0)
            vup::tests::tc::fail("Unbalanced delete[]");
        m_nblocks--;
        ::operator delete(mem);
    }
};

int test_array::m_nblocks = 0;

// ------------------------------------------------------------------------
// Test cases.  Each step of a holder's life is followed by a check of the
// number of live arrays.
// ------------------------------------------------------------------------

class vupu_tc_auto_array_scope : public vup::tests::tc {
public:
    vupu_tc_auto_array_scope() : vup::tests::tc("auto_array_scope") {}
    void head() override
    {
        set_md_var("descr", "Tests the automatic scope handling in the auto_array smart pointer class");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(test_array::m_nblocks, 0);
        {
            auto_array<test_array> t(new test_array[10]);
            VUP_CHECK_EQUAL(test_array::m_nblocks, 1);
        }
        VUP_CHECK_EQUAL(test_array::m_nblocks, 0);
    }
};

class vupu_tc_auto_array_copy : public vup::tests::tc {
public:
    vupu_tc_auto_array_copy() : vup::tests::tc("auto_array_copy") {}
    void head() override
    {
        set_md_var("descr", "Tests the auto_array smart pointer class' copy constructor");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(test_array::m_nblocks, 0);
        {
            auto_array<test_array> t1(new test_array[10]);
            VUP_CHECK_EQUAL(test_array::m_nblocks, 1);

            {
                auto_array<test_array> t2(t1);
                VUP_CHECK_EQUAL(test_array::m_nblocks, 1);
            }
            VUP_CHECK_EQUAL(test_array::m_nblocks, 0);
        }
        VUP_CHECK_EQUAL(test_array::m_nblocks, 0);
    }
};

class vupu_tc_auto_array_get : public vup::tests::tc {
public:
    vupu_tc_auto_array_get() : vup::tests::tc("auto_array_get") {}
    void head() override
    {
        set_md_var("descr", "Tests the auto_array smart pointer class' get method");
    }
    void body() const override
    {
        test_array* ta = new test_array[10];
        auto_array<test_array> t(ta);
        VUP_CHECK_EQUAL(t.get(), ta);
    }
};

class vupu_tc_auto_array_release : public vup::tests::tc {
public:
    vupu_tc_auto_array_release() : vup::tests::tc("auto_array_release") {}
    void head() override
    {
        set_md_var("descr", "Tests the auto_array smart pointer class' release method");
    }
    void body() const override
    {
        test_array* ta1 = new test_array[10];
        {
            auto_array<test_array> t(ta1);
            VUP_CHECK_EQUAL(test_array::m_nblocks, 1);
            test_array* ta2 = t.release();
            VUP_CHECK_EQUAL(ta2, ta1);
            VUP_CHECK_EQUAL(test_array::m_nblocks, 1);
        }
        VUP_CHECK_EQUAL(test_array::m_nblocks, 1);
        delete [] ta1;
    }
};

class vupu_tc_auto_array_reset : public vup::tests::tc {
public:
    vupu_tc_auto_array_reset() : vup::tests::tc("auto_array_reset") {}
    void head() override
    {
        set_md_var("descr", "Tests the auto_array smart pointer class' reset method");
    }
    void body() const override
    {
        test_array* ta1 = new test_array[10];
        test_array* ta2 = new test_array[10];
        VUP_CHECK_EQUAL(test_array::m_nblocks, 2);

        {
            auto_array<test_array> t(ta1);
            VUP_CHECK_EQUAL(test_array::m_nblocks, 2);
            t.reset(ta2);
            VUP_CHECK_EQUAL(test_array::m_nblocks, 1);
            t.reset(NULL);
            VUP_CHECK_EQUAL(test_array::m_nblocks, 0);
        }
        VUP_CHECK_EQUAL(test_array::m_nblocks, 0);
    }
};

class vupu_tc_auto_array_assign : public vup::tests::tc {
public:
    vupu_tc_auto_array_assign() : vup::tests::tc("auto_array_assign") {}
    void head() override
    {
        set_md_var("descr", "Tests the auto_array smart pointer class' assignment operator");
    }
    void body() const override
    {
        VUP_CHECK_EQUAL(test_array::m_nblocks, 0);
        {
            auto_array<test_array> t1(new test_array[10]);
            VUP_CHECK_EQUAL(test_array::m_nblocks, 1);

            {
                auto_array<test_array> t2(NULL);
                t2 = t1;
                VUP_CHECK_EQUAL(test_array::m_nblocks, 1);
            }
            VUP_CHECK_EQUAL(test_array::m_nblocks, 0);
        }
        VUP_CHECK_EQUAL(test_array::m_nblocks, 0);
    }
};

class vupu_tc_auto_array_access : public vup::tests::tc {
public:
    vupu_tc_auto_array_access() : vup::tests::tc("auto_array_access") {}
    void head() override
    {
        set_md_var("descr", "Tests the auto_array smart pointer class' access operator");
    }
    void body() const override
    {
        auto_array<test_array> t(new test_array[10]);

        for (int i = 0; i < 10; i++)
            t[i].m_value = i * 2;

        for (int i = 0; i < 10; i++)
            VUP_CHECK_EQUAL(t[i].m_value, i * 2);
    }
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_auto_array_scope());
    tcs.push_back(new vupu_tc_auto_array_copy());
    tcs.push_back(new vupu_tc_auto_array_get());
    tcs.push_back(new vupu_tc_auto_array_release());
    tcs.push_back(new vupu_tc_auto_array_reset());
    tcs.push_back(new vupu_tc_auto_array_assign());
    tcs.push_back(new vupu_tc_auto_array_access());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
