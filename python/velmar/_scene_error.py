"""The exception scene files and the Dask adapters raise for bad input or a failed write."""


class SceneError(RuntimeError):
    """A scene could not be read or written.

    ``identifier`` names the reason (such as ``"velmar-scene:notFound"`` or
    ``"velmar.dask:exists"``), ``message`` is the text for the user.
    """

    def __init__(self, identifier, message):
        super().__init__(f"{identifier}: {message}")
        self.identifier = identifier
        self.message = message

    def __reduce__(self):
        # Raised on a worker, it travels to the client by pickle.
        return (SceneError, (self.identifier, self.message))
