# SPDX-License-Identifier: MIT
import pytest

from generated_csv import write_generated


@pytest.fixture(scope="session")
def generated(tmp_path_factory):
    """The generated files of the differential tests."""
    return write_generated(tmp_path_factory.mktemp("generated"), 40)
