/*
 * Test support: a debug message prints only once a query turned its site
 * on, so a test that reads a debug line enables its sites first, for its
 * scope:
 *
 *	scoped_ddebug dd("module kobject_uevent");
 *	ASSERT_TRUE(dd.matched() > 0);
 *
 * runs "<match> +p" and, at the end of the scope, "<match> -p" (debug
 * sites are off unless a boot option turned them on, and the boots that
 * do run only the dynamic-debug suite).
 */
#pragma once

#include <tovek/dynamic_debug.h>
#include <tovek/sprintf.h>

class scoped_ddebug {
public:
	explicit scoped_ddebug(const char *match) : match_(match) { matched_ = run("+p"); }
	~scoped_ddebug() { run("-p"); }
	scoped_ddebug(const scoped_ddebug &) = delete;
	scoped_ddebug &operator=(const scoped_ddebug &) = delete;

	/* The sites the query selected, or its error. */
	int matched() const { return matched_; }

private:
	int run(const char *flags)
	{
		char query[256];
		snprintf(query, sizeof(query), "%s %s", match_, flags);
		return ddebug_exec_queries(query, nullptr);
	}

	const char *match_;
	int matched_;
};
