"""Engine of the sample-company ``sqlcmd``.

SQL Server cannot run on a development machine, so the bridge's tests and
demos talk to this program instead: it takes the command line of Microsoft's
``sqlcmd`` (the options the bridge passes), checks the server, the login and
the database against ``standin.json`` in the sample folder, translates the
T-SQL ``SELECT`` it is given into SQLite over ``<DATABASE>.sqlite`` and prints
the result exactly as ``sqlcmd -W -s "|"`` does.  Nothing is canned: every
statement is parsed, its names are bound against the SQLite schema (unknown
tables and columns fail with SQL Server's own messages, in French, as a French
server writes them) and it runs on the data as it is at that moment.

The T-SQL understood is the subset a reader of a Sage 100c company needs:
``SELECT [DISTINCT] [TOP n]`` with joins, ``OUTER APPLY`` over a one-row
aggregate or ``TOP 1`` subquery, ``CROSS APPLY (VALUES ...)``, ``WHERE``,
``GROUP BY``/``HAVING``, ``ORDER BY``, ``CASE``, the usual scalar functions
(``ISNULL``, ``RTRIM``, ``REPLACE``, ``CONVERT`` with date styles, ``DATEADD``,
``GETDATE`` ...), ``INFORMATION_SCHEMA.COLUMNS``/``TABLES`` and
``sys.databases``.  Anything else is reported as the syntax error SQL Server
would give for a statement it cannot read.

One module per stage, each importing only the ones before it:
``errors`` → ``sqltypes`` → ``values`` → ``lexer`` → ``syntax`` → ``parser`` →
``catalog`` → ``expressions`` → ``translation`` → ``sqlite_functions`` → ``run``
→ ``connection`` → ``command_line`` (options, output, ``main``).
"""

from __future__ import annotations


def main(argv=None):
    """Runs one call of the program; returns its exit code."""
    # Imported here so that importing the package costs nothing until it runs.
    from .command_line import main as run_call
    return run_call(argv)
