// One row of a black-box table: a request as the web server presents it and
// the body that must come back, and the check every row gets.
#ifndef SUMORA_TESTS_CGI_CASE_H
#define SUMORA_TESTS_CGI_CASE_H

#include "cgi_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct CgiCase {
    std::string program;
    std::vector<std::string> env;
    std::string input;
    std::string body;
};

// The whole response must be exactly the header block and `body`, with
// nothing on standard error and exit status 0.
inline void expect_response(const CgiCase &row)
{
    SCOPED_TRACE(row.program + " with input '" + row.input.substr(0, 60) + "'");
    CgiRequest request;
    request.env = row.env;
    request.input = row.input;
    CgiResult result = run_cgi(cgi_program(row.program), request);
    EXPECT_EQ(result.out, cgi_response(row.body));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
}

inline void expect_responses(const std::vector<CgiCase> &table)
{
    for (const CgiCase &row : table)
        expect_response(row);
}

#endif
