"""Errors in SQL Server's form, and the client tool's own errors."""

from __future__ import annotations


class SqlError(Exception):
    """An error as SQL Server reports it: number, level, state, line, text."""

    def __init__(self, number, text, level=16, state=1, line=1):
        super().__init__(text)
        self.number = number
        self.text = text
        self.level = level
        self.state = state
        self.line = line

    def render(self, server):
        return (f"Msg {self.number}, Level {self.level}, State {self.state}, "
                f"Server {server}, Line {self.line}\n{self.text}\n")


class ToolError(Exception):
    """An error of the client tool itself (options, connection): printed as is."""


def err_object(name, line=1):
    return SqlError(208, f"Nom d'objet '{name}' non valide.", line=line)


def err_column(name, line=1):
    return SqlError(207, f"Nom de colonne non valide : '{name}'.", line=line)


def err_ambiguous(name, line=1):
    return SqlError(209, f"Nom de colonne ambigu : '{name}'.", line=line)


def err_unbound(name, line=1):
    return SqlError(4104, f'L\'identificateur en plusieurs parties "{name}" '
                          f'ne peut pas être lié.', line=line)


def err_function(name, line=1):
    return SqlError(195, f"'{name}' n'est pas un nom de fonction intégrée reconnu.",
                    line=line, level=15, state=10)


def err_arg_count(name, count, line=1):
    return SqlError(174, f"La fonction {name.lower()} requiert {count} argument(s).",
                    line=line, level=15)


def err_conversion(value, type_name, source="varchar"):
    return SqlError(245, f"Échec de la conversion de la valeur {source} '{value}' "
                         f"en type de données {type_name}.")


def err_date_conversion():
    return SqlError(241, "Échec de la conversion de la date et/ou de l'heure à partir "
                         "d'une chaîne de caractères.")
