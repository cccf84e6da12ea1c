"""The exception a module's error becomes in Python."""


class ModuleError(RuntimeError):
    """A module reported an error.

    ``identifier`` is the module's error identifier (such as
    ``"sumfit:bandMismatch"``; possibly empty), ``message`` its text.
    """

    def __init__(self, identifier, message):
        super().__init__(f"{identifier}: {message}" if identifier else message)
        self.identifier = identifier
        self.message = message

    def __reduce__(self):
        # Raised on a Dask worker, it travels to the client by pickle.
        return (ModuleError, (self.identifier, self.message))
