// A labelled on/off switch (a checkbox to assistive technology); its
// description is announced as such, not as part of the name.
import { useId } from "preact/hooks";

export function Switch({
  label,
  checked,
  disabled,
  onChange,
  description,
}: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
  description?: string;
}) {
  const descriptionId = useId();
  return (
    <div class="switch-row">
      <label class="switch">
        <input
          type="checkbox"
          role="switch"
          checked={checked}
          disabled={disabled}
          aria-describedby={description ? descriptionId : undefined}
          onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)}
        />
        <span>{label}</span>
      </label>
      {description && (
        <small id={descriptionId} class="switch-description">
          {description}
        </small>
      )}
    </div>
  );
}
