// A modal question with the full text of what is at stake (a path to
// delete), answered by a button; Escape cancels.
import { useEffect, useRef } from "preact/hooks";

type Props = {
  title: string;
  message: string;
  subject: string;
  confirm: string;
  cancel: string;
  onConfirm: () => void;
  onCancel: () => void;
};

export function ConfirmDialog({ title, message, subject, confirm, cancel, onConfirm, onCancel }: Props) {
  const cancelButton = useRef<HTMLButtonElement>(null);
  useEffect(() => cancelButton.current?.focus(), []);
  return (
    <div class="backdrop">
      <div
        class="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="confirm-title"
        aria-describedby="confirm-subject"
        onKeyDown={(e) => {
          if (e.key === "Escape") onCancel();
        }}
      >
        <h2 id="confirm-title">{title}</h2>
        <p>{message}</p>
        <p id="confirm-subject" class="subject">
          <code>{subject}</code>
        </p>
        <div class="actions">
          <button type="button" ref={cancelButton} onClick={onCancel}>
            {cancel}
          </button>
          <button type="button" class="danger" onClick={onConfirm}>
            {confirm}
          </button>
        </div>
      </div>
    </div>
  );
}
