// Ids of the test dialog's resources, shared by the script and the tests.
#pragma once

#define IDD_TEST_DIALOG 101
#define IDD_TEST_DIALOG_CLASSIC 102
#define IDI_TEST_ICON 128
#define IDC_TEST_LIST 1001
#define IDC_TEST_EDIT 1002
#define IDC_TEST_APPLY 1003
#define IDC_TEST_LABEL 1004
